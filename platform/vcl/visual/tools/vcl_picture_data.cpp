// vcl-picture-data FILE: prints the picture in FILE (.bmp, .jpg, .ico) as a form description carries it in a
// TPicture's Data (the graphic's class name, a byte count, the file), as the lines of a {...} block, so that
// artwork can be put into a form description: Picture.Data = { <these lines> }.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "jpeg.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vcl-picture-data FILE\n");
        return 2;
    }
    String name = argv[1];
    String lower = LowerCase(name);
    String className;
    if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".bmp")
        className = "TBitmap";
    if (lower.size() > 4 &&
        (lower.substr(lower.size() - 4) == ".jpg" || lower.substr(lower.size() - 5) == ".jpeg"))
        className = "TJPEGImage";
    if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".ico")
        className = "TIcon";
    if (className.empty()) {
        std::fprintf(stderr, "vcl-picture-data: %s is not a .bmp, .jpg or .ico file\n", argv[1]);
        return 2;
    }
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "vcl-picture-data: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // The picture must be one that the VCL reads back.
    TPicture check;
    try {
        check.LoadFromFile(name);
    } catch (const Exception& e) {
        std::fprintf(stderr, "vcl-picture-data: %s\n", e.Message().c_str());
        return 1;
    }
    std::vector<unsigned char> data;
    data.push_back((unsigned char)className.size());
    data.insert(data.end(), className.begin(), className.end());
    if (className != "TIcon") {
        unsigned long size = bytes.size();
        for (int i = 0; i < 4; ++i)
            data.push_back((unsigned char)(size >> (8 * i)));
    }
    data.insert(data.end(), bytes.begin(), bytes.end());
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 32 == 0)
            std::printf(i == 0 ? "  " : "\n  ");
        std::printf("%02X", data[i]);
    }
    std::printf("\n");
    return 0;
}
