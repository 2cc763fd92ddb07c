// A library without a DriverProc: the layer must refuse it.
extern "C" __attribute__((visibility("default"))) int NotADriver() {
    return 1;
}
