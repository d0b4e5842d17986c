#pragma once

#include <juce_graphics/juce_graphics.h>

/** A slot's preview as a sound stores it: a PNG picture of the plug-in's
    editor, at most maximumWidth wide, as the editor captures it.

    A sound may come from anyone, and JUCE's decoders allocate whatever a
    header declares before reading a pixel (its GIF loader crashes on a
    60-byte file declaring 20000 by 20000 pixels). Only PNG is decoded, and
    only when its header declares a size a capture could have. */
class PreviewImage
{
public:
    static constexpr int maximumWidth = 600;
    static constexpr int maximumHeight = 4096;

    /** True when the bytes start as a PNG whose header declares at least one
        pixel, at most maximumWidth by maximumHeight. */
    static bool hasAcceptableHeader (const void* data, size_t size) noexcept;

    /** The picture, or an invalid image (no preview) when the bytes are not
        an acceptable PNG or do not decode. */
    static juce::Image decode (const juce::MemoryBlock& bytes);
};
