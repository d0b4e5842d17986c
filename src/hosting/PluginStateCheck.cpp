#include "hosting/PluginStateCheck.h"
#include "hosting/UntrustedText.h"

#include <limits>

namespace
{
    // "VC2!" as a little-endian number: what starts JUCE's binary XML wrapper.
    constexpr juce::uint32 binaryXmlMagic = 0x21324356;

    bool isBinaryXml (const void* data, size_t size)
    {
        return size >= 4 && juce::ByteOrder::littleEndianInt (data) == binaryXmlMagic;
    }

    bool binaryXmlIsReadable (const void* data, size_t size)
    {
        return size <= (size_t) std::numeric_limits<int>::max()
            && UntrustedText::xmlFromBinary (data, (int) size) != nullptr;
    }

    /** JUCE's VST3 host keeps the component's and the controller's state as
        base-64 text in its own wrapper; a JUCE-built plug-in wraps its state
        in the same way inside that. */
    bool isReadableVst3State (const juce::MemoryBlock& state)
    {
        // Without the wrapper JUCE's host reads nothing of it.
        if (! isBinaryXml (state.getData(), state.getSize()))
            return true;

        const auto outer = state.getSize() <= (size_t) std::numeric_limits<int>::max()
                               ? UntrustedText::xmlFromBinary (state.getData(), (int) state.getSize())
                               : nullptr;

        if (outer == nullptr)
            return false;

        for (const auto* part : { "IComponent", "IEditController" })
        {
            if (const auto* element = outer->getChildByName (part))
            {
                juce::MemoryBlock inner;

                if (inner.fromBase64Encoding (element->getAllSubText())
                     && isBinaryXml (inner.getData(), inner.getSize())
                     && ! binaryXmlIsReadable (inner.getData(), inner.getSize()))
                    return false;
            }
        }

        return true;
    }
}

juce::String PluginStateCheck::refusal (const juce::PluginDescription& description, const juce::MemoryBlock& state)
{
    if (state.isEmpty())
        return {};

    const auto& format = description.pluginFormatName;

    if (format == "VST3" && ! isReadableVst3State (state))
        return refusedMessage;

    if (format == "LV2" && ! UntrustedText::isSoundTurtle (state.getData(), state.getSize()))
        return refusedMessage;

    return {};
}
