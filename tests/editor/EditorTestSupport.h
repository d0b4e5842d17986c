#pragma once

// Small fixtures shared by the editor tests: an in-process plug-in that can be
// put straight into a rack slot, pixel helpers for painted components, and a
// wait for the rack editor's catalogues.

#include "editor/ChainEditor.h"
#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "support/SilentPlugin.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

namespace editortest
{
    /** The least plug-in a slot can hold: silent, no editor. */
    class StubPlugin : public SilentPlugin
    {
    public:
        StubPlugin (juce::String name, bool instrument)
            : SilentPlugin (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo(), true), name),
              isSynth (instrument)
        {
        }

        void fillInPluginDescription (juce::PluginDescription& d) const override
        {
            d.name = getName();
            d.descriptiveName = getName();
            d.pluginFormatName = "Stub";
            d.manufacturerName = "Tests";
            d.isInstrument = isSynth;
            d.fileOrIdentifier = "stub:" + getName();
            d.numOutputChannels = 2;
        }

        bool acceptsMidi() const override { return isSynth; }

    private:
        bool isSynth;
    };

    inline std::shared_ptr<ChainProcessor::Hosted> makeHosted (const juce::String& name, bool instrument = true)
    {
        return std::make_shared<ChainProcessor::Hosted> (std::make_unique<StubPlugin> (name, instrument));
    }

    /** Puts a plug-in into a slot the way a finished load does, under the rack lock. */
    inline void putIntoSlot (ChainProcessor& processor, int slot, std::shared_ptr<ChainProcessor::Hosted> hosted)
    {
        const juce::ScopedLock sl (processor.lock);
        processor.slots[(size_t) slot].hosted = std::move (hosted);
    }

    /** The editable text box under a slider, or null. */
    inline juce::Label* textBoxOf (juce::Slider& slider)
    {
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return label;

        return nullptr;
    }

    inline void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /** Pumps the message loop until the editor's catalogues have arrived
        (they are listed on a thread of their own), at most for the given
        time; whether they did. */
    inline bool waitForCatalogues (const ChainEditor& editor, int milliseconds = 30000)
    {
        const auto giveUp = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

        while (! editor.cataloguesLoaded() && juce::Time::getMillisecondCounter() < giveUp)
            pump (20);

        return editor.cataloguesLoaded();
    }

    /** Paints a component (and its children) into an opaque image of its size. */
    inline juce::Image snapshot (juce::Component& component)
    {
        juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
        juce::Graphics g (image);
        component.paintEntireComponent (g, true);
        return image;
    }

    inline juce::uint32 argb (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getARGB();
    }

    /** Whether two colours agree channel by channel within a tolerance. */
    inline ::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int tolerance = 2)
    {
        const auto diff = [] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b); };

        if (diff (actual.getAlpha(), expected.getAlpha()) <= tolerance
            && diff (actual.getRed(), expected.getRed()) <= tolerance
            && diff (actual.getGreen(), expected.getGreen()) <= tolerance
            && diff (actual.getBlue(), expected.getBlue()) <= tolerance)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (true)
                                             << " is not near " << expected.toDisplayString (true);
    }
}
