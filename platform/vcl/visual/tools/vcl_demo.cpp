// vcl-demo: shows the VCL's demo form (the one the rendering tests draw) as a window until it is closed, on
// the display Qt finds (an X server through DISPLAY) or the platform named by HCX_VCL_PLATFORM (vnc: a VNC
// viewer on port 5900 shows it).
#include "demo_form.h"

int main() {
    RegisterDemoForm();
    Application->Initialize();
    Application->SetTitle("Halyx CX 824 Demo");
    auto* form = new TfrmDemo(Application);
    Application->SetMainForm(form);
    Application->Run();
    return 0;
}
