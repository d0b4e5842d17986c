// The rack state: the one serialised form of a whole rack (sound files, the
// session kept in the settings). JUCE's binary XML wrapper around a VELLIX
// document with PARAMETERS and six SLOTs.

#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "hosting/PluginStateCheck.h"
#include "hosting/PluginTrust.h"
#include "hosting/UntrustedText.h"

#include <array>
#include <cmath>
#include <limits>

namespace
{
    /** JUCE's own base-64 text form; text that does not decode gives an empty
        block rather than a partly filled one. */
    juce::MemoryBlock decodeBase64 (const juce::String& text)
    {
        juce::MemoryBlock block;

        if (! block.fromBase64Encoding (text))
            block.reset();

        return block;
    }

    /** JUCE reads a parameter's value as a float; a number beyond a float's
        range would become infinite on the way (or worse). */
    bool isFiniteFloat (const juce::var& value)
    {
        const auto number = (double) value;
        return std::isfinite (number) && std::abs (number) <= (double) std::numeric_limits<float>::max();
    }
}

ChainProcessor::StateCopy ChainProcessor::copyState()
{
    // The slots are copied under the rack lock; the plug-ins are asked for
    // their state after it is left. JUCE's VST3 and LV2 hosts answer for
    // state on the message thread while the plug-in renders, so nothing here
    // holds up the audio thread.
    struct SlotCopy
    {
        juce::PluginDescription description;
        juce::MemoryBlock state;
        juce::MemoryBlock preview;
        std::shared_ptr<Hosted> hosted;
    };

    std::array<SlotCopy, numSlots> copies;
    StateCopy result;
    {
        const juce::ScopedLock sl (lock);
        result.name = name;

        for (size_t i = 0; i < slots.size(); ++i)
        {
            const auto& slot = slots[i];

            // A slot whose plug-in is missing or still loading keeps what it
            // was asked to hold, so the entry survives later saves.
            if (slot.description.fileOrIdentifier.isEmpty())
                continue;

            copies[i] = { slot.description, slot.state, slot.preview, slot.hosted };
        }
    }

    result.viewScale = viewScale.load();
    result.parameters = parameters.copyState().createXml();

    for (size_t i = 0; i < copies.size(); ++i)
    {
        auto& copy = copies[i];
        auto& slot = result.slots[i];

        if (copy.description.fileOrIdentifier.isEmpty())
            continue;

        if (copy.hosted != nullptr)
        {
            copy.state.reset();
            copy.hosted->instance->getStateInformation (copy.state);
        }

        slot.description = std::move (copy.description);
        slot.state = std::move (copy.state);
        slot.preview = std::move (copy.preview);
    }

    return result;
}

void ChainProcessor::writeState (const StateCopy& copy, juce::MemoryBlock& destData)
{
    juce::XmlElement root ("VELLIX");
    root.setAttribute ("name", copy.name);
    root.setAttribute ("synthLayers", numLayers);
    root.setAttribute ("viewScale", (double) copy.viewScale);

    if (copy.parameters != nullptr)
        root.addChildElement (new juce::XmlElement (*copy.parameters));

    for (int i = 0; i < numSlots; ++i)
    {
        const auto& slot = copy.slots[(size_t) i];
        auto* slotXml = root.createNewChildElement ("SLOT");
        slotXml->setAttribute ("index", i);

        if (slot.description.fileOrIdentifier.isEmpty())
            continue;

        slotXml->addChildElement (slot.description.createXml().release());
        slotXml->createNewChildElement ("STATE")->addTextElement (slot.state.toBase64Encoding());

        if (! slot.preview.isEmpty())
            slotXml->createNewChildElement ("PREVIEW")->addTextElement (slot.preview.toBase64Encoding());
    }

    copyXmlToBinary (root, destData);
}

void ChainProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    writeState (copyState(), destData);
}

bool ChainProcessor::isEmptyAtDefaults (const void* data, size_t numBytes)
{
    if (numBytes > (size_t) std::numeric_limits<int>::max())
        return false;

    const auto document = UntrustedText::xmlFromBinary (data, (int) numBytes);

    if (document == nullptr || ! document->hasTagName ("VELLIX")
        || document->getStringAttribute ("name", "Init sound") != "Init sound")
        return false;

    // A slot that names a plug-in counts even when it is refused or still
    // loading: the sound asked for it.
    for (auto* slotXml : document->getChildWithTagNameIterator ("SLOT"))
        if (slotXml->getChildByName ("PLUGIN") != nullptr)
            return false;

    // A parameter the document lacks takes its default when applied; one
    // that is not a finite number is read as its default too.
    if (auto* parameterXml = document->getChildByName ("PARAMETERS"))
    {
        for (const auto& parameter : parameterList())
        {
            const auto* entry = parameterXml->getChildByAttribute ("id", parameter->getParameterID());

            if (entry == nullptr)
                continue;

            const auto value = entry->getDoubleAttribute ("value");
            const auto fallback = parameter->convertFrom0to1 (parameter->getDefaultValue());

            if (isFiniteFloat (value) && std::abs (value - (double) fallback) > 1.0e-6)
                return false;
        }
    }

    return true;
}

std::shared_ptr<juce::XmlElement> ChainProcessor::readDocument (const void* data, int sizeInBytes)
{
    std::shared_ptr<juce::XmlElement> document (UntrustedText::xmlFromBinary (data, sizeInBytes));

    if (document == nullptr || ! document->hasTagName ("VELLIX"))
        return nullptr;

    // Older racks had three layers and their two effects in slots 3 and 4.
    if (document->getIntAttribute ("synthLayers", 3) == 3)
    {
        for (auto* slotXml : document->getChildWithTagNameIterator ("SLOT"))
        {
            const int index = slotXml->getIntAttribute ("index", 0);

            if (index >= 3)
                slotXml->setAttribute ("index", index + 1);
        }

        if (auto* parameterXml = document->getChildByName ("PARAMETERS"))
        {
            // Each element is visited once, so the two renames never chain.
            for (auto* parameter : parameterXml->getChildIterator())
            {
                const auto id = parameter->getStringAttribute ("id");

                if (id == "bypass3")
                    parameter->setAttribute ("id", "bypass4");
                else if (id == "bypass4")
                    parameter->setAttribute ("id", "bypass5");
            }
        }
    }

    return document;
}

void ChainProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto document = readDocument (data, sizeInBytes);

    if (document == nullptr)
        return;

    auto apply = [requestGate = gate, document] {
        const juce::ScopedLock gateLock (requestGate->lock);

        if (auto* owner = requestGate->owner)
            owner->applyState (*document);
    };

    if (juce::MessageManager::existsAndIsCurrentThread())
        apply();
    else
        juce::MessageManager::callAsync (std::move (apply));
}

void ChainProcessor::applyState (const juce::XmlElement& document)
{
    bool playing = false;
    {
        const juce::ScopedLock sl (lock);
        playing = prepared;
    }

    // While the rack plays, the sound it plays goes on until the new one is ready.
    if (playing)
        return switchTo (document);

    {
        const juce::ScopedLock sl (lock);

        // A sound opened while the rack played and has not taken over yet is
        // superseded by this one.
        switchPending = false;

        for (auto& slot : incomingSlots)
        {
            ++slot.generation;
            slot.loading = false;
            slot.hosted = nullptr;
        }
    }

    applySettings (document);

    for (int i = 0; i < numSlots; ++i)
        clear (i);

    loadSlots (document, 0);
}

void ChainProcessor::applySettings (const juce::XmlElement& document)
{
    {
        const juce::ScopedLock sl (lock);
        name = document.getStringAttribute ("name", "Init sound");
    }

    // A text that reads as NaN would pass through the clamp unchanged.
    auto scale = (float) document.getDoubleAttribute ("viewScale", 0.6);

    if (std::isnan (scale))
        scale = 0.6f;

    viewScale.store (juce::jlimit (0.5f, 0.7f, scale));

    if (auto* parameterXml = document.getChildByName ("PARAMETERS"))
    {
        auto tree = juce::ValueTree::fromXml (*parameterXml);

        // A parameter the document lacks takes its default, not its current
        // value; so does one whose value is not a finite number: JUCE's
        // clamps let NaN through, and a NaN level silences the whole output
        // and poisons every effect after it.
        for (auto* parameter : getParameters())
        {
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            {
                const auto id = ranged->getParameterID();
                const auto fallback = ranged->convertFrom0to1 (ranged->getDefaultValue());
                auto child = tree.getChildWithProperty ("id", id);

                if (! child.isValid())
                {
                    child = juce::ValueTree ("PARAM");
                    child.setProperty ("id", id, nullptr);
                    child.setProperty ("value", fallback, nullptr);
                    tree.appendChild (child, nullptr);
                }
                else if (! isFiniteFloat (child.getProperty ("value")))
                {
                    child.setProperty ("value", fallback, nullptr);
                }
            }
        }

        parameters.replaceState (tree);
    }
}

void ChainProcessor::loadSlots (const juce::XmlElement& document, int firstKey)
{
    // Only the last entry for a slot index counts, as a later load of a slot
    // supersedes an earlier one; however many entries a sound has, each slot
    // starts one load at most.
    std::array<const juce::XmlElement*, numSlots> entries {};

    for (auto* slotXml : document.getChildWithTagNameIterator ("SLOT"))
    {
        const int index = slotXml->getIntAttribute ("index", -1);

        if (juce::isPositiveAndBelow (index, numSlots))
            entries[(size_t) index] = slotXml;
    }

    for (int index = 0; index < numSlots; ++index)
    {
        const auto* slotXml = entries[(size_t) index];

        if (slotXml == nullptr)
            continue;

        auto* pluginXml = slotXml->getChildByName ("PLUGIN");

        if (pluginXml == nullptr)
            continue;

        juce::PluginDescription description;

        if (! description.loadFromXml (*pluginXml))
            continue;

        const auto state = decodeBase64 (slotXml->getChildElementAllSubText ("STATE", {}));
        const auto preview = decodeBase64 (slotXml->getChildElementAllSubText ("PREVIEW", {}));

        // A sound may come from anyone: a plug-in file outside the plug-in
        // folders is never opened, and a state that would break the format's
        // reader never reaches it. The slot keeps what the sound stored, so
        // saving it again loses nothing, and says why it stays empty.
        auto refusal = PluginTrust::refusal (description);

        if (refusal.isEmpty())
            refusal = PluginStateCheck::refusal (description, state);

        if (refusal.isNotEmpty())
        {
            const juce::ScopedLock sl (lock);
            auto& slot = slotAt (firstKey + index);

            slot.loading = false;
            slot.description = description;
            slot.state = state;
            slot.preview = preview;
            slot.message = refusal;
            continue;
        }

        request (firstKey + index, description, state, false, preview);
    }
}
