#include "hosting/PreviewImage.h"

#include <png.h>

#include <cstring>

bool PreviewImage::hasAcceptableHeader (const void* data, size_t size) noexcept
{
    // The signature, then the IHDR chunk first, as PNG requires: its length
    // (13), its type, then width and height as big-endian numbers.
    static constexpr std::uint8_t start[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a,
                                              0, 0, 0, 13, 'I', 'H', 'D', 'R' };

    if (data == nullptr || size < sizeof (start) + 8 || std::memcmp (data, start, sizeof (start)) != 0)
        return false;

    const auto* bytes = static_cast<const std::uint8_t*> (data) + sizeof (start);
    const auto width = juce::ByteOrder::bigEndianInt (bytes);
    const auto height = juce::ByteOrder::bigEndianInt (bytes + 4);

    return width >= 1 && width <= (juce::uint32) maximumWidth && height >= 1 && height <= (juce::uint32) maximumHeight;
}

juce::Image PreviewImage::decode (const juce::MemoryBlock& bytes)
{
    if (! hasAcceptableHeader (bytes.getData(), bytes.getSize()))
        return {};

    // Not through JUCE's PNG loader: in JUCE 7.0.5 its error handler returns
    // to libpng, which then jumps into a frame that is gone, so any damaged
    // PNG (even a preview cut short) crashes it. libpng's simplified reader
    // catches its own errors.
    png_image png {};
    png.version = PNG_IMAGE_VERSION;

    if (png_image_begin_read_from_memory (&png, bytes.getData(), bytes.getSize()) == 0)
        return {};

    if (png.width < 1 || png.width > (png_uint_32) maximumWidth || png.height < 1 || png.height > (png_uint_32) maximumHeight)
    {
        png_image_free (&png);
        return {};
    }

    // JUCE's ARGB pixels are B, G, R, A in memory on this platform, with
    // the colours multiplied by alpha; libpng gives them unmultiplied.
    png.format = PNG_FORMAT_BGRA;
    juce::Image image (juce::Image::ARGB, (int) png.width, (int) png.height, false);

    {
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

        if (pixels.pixelStride != 4
            || png_image_finish_read (&png, nullptr, pixels.data, (png_int_32) pixels.lineStride, nullptr) == 0)
        {
            png_image_free (&png);
            return {};
        }

        for (int y = 0; y < pixels.height; ++y)
            for (int x = 0; x < pixels.width; ++x)
                reinterpret_cast<juce::PixelARGB*> (pixels.getPixelPointer (x, y))->premultiply();
    }

    return image;
}
