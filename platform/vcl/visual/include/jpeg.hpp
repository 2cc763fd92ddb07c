// The jpeg unit: JPEG pictures, decoded through libjpeg (API version 62) when they are loaded.
#pragma once

#include <memory>

#include "Graphics.hpp"

enum TJPEGScale { jsFullSize, jsHalf, jsQuarter, jsEighth };
enum TJPEGPerformance { jpBestQuality, jpBestSpeed };

class TJPEGImage : public TGraphic {
public:
    TJPEGImage();
    ~TJPEGImage() override;
    void Assign(TPersistent* source) override;

    // Decoding options; a change decodes the kept data again.
    bool Grayscale() const { return grayscale_; }
    void SetGrayscale(bool grayscale);
    TJPEGScale Scale() const { return scale_; }
    void SetScale(TJPEGScale scale);
    TJPEGPerformance Performance() const { return performance_; }
    void SetPerformance(TJPEGPerformance performance);

    void LoadFromFile(const String& fileName) override;
    // The JPEG file's bytes; raises EInvalidGraphic, and keeps the previous picture, when they do not decode.
    void LoadFromBytes(const std::vector<std::uint8_t>& bytes);
    void ReadData(const std::vector<std::uint8_t>& data) override;
    const TGraphicImage* Image() const override;

private:
    void Decode();
    std::vector<std::uint8_t> data_;
    std::unique_ptr<TGraphicImage> image_;
    bool grayscale_ = false;
    TJPEGScale scale_ = jsFullSize;
    TJPEGPerformance performance_ = jpBestQuality;
};
