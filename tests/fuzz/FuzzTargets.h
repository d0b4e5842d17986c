#pragma once

// What each fuzz target does with one input. The libFuzzer programs of this
// folder call these, and so does the normal test suite over the seed corpus
// and every input that once broke a reader (tests/fuzz/corpus/<target>/).

#include "hosting/PluginStateCheck.h"
#include "hosting/PluginTrust.h"
#include "hosting/PreviewImage.h"
#include "hosting/PropertyList.h"
#include "hosting/VST3ModuleInfo.h"
#include "library/RackLibrary.h"
#include "rack/ChainProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <lilv/lilv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fuzz
{
    /** A scratch folder of this process, removed at exit. */
    inline const juce::File& scratch()
    {
        struct Folder
        {
            Folder() { file.createDirectory(); }
            ~Folder() { file.deleteRecursively(); }

            const juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                        .getNonexistentChildFile ("vellix-fuzz", {}, false);
        };

        static const Folder folder;
        return folder.file;
    }

    /** Rack-state bytes straight into a rack on the message thread, then out
        again. No plug-in file outside the plug-in folders is ever opened, and
        approvals are read from a file that does not exist. */
    inline void rackState (const std::uint8_t* data, size_t size)
    {
        static const bool noApprovals = [] {
            PluginTrust::setApprovalsFile (scratch().getChildFile ("no-approvals.txt"));
            return true;
        }();
        juce::ignoreUnused (noApprovals);

        // Never destroyed: it would outlive JUCE's message manager at exit.
        static auto* processor = new ChainProcessor();
        static int runs = 0;

        processor->setStateInformation (data, (int) size);

        juce::MemoryBlock saved;
        processor->getStateInformation (saved);

        // Lets the timer and any late completion run now and then.
        if (++runs % 256 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    /** The input is a library folder's index. */
    inline void libraryIndex (const std::uint8_t* data, size_t size)
    {
        const auto folder = scratch().getChildFile ("library");
        folder.createDirectory();
        folder.getChildFile (".library.xml").replaceWithData (data, size);

        RackLibrary library (folder);
        juce::ignoreUnused (library.folders.size() + library.files.size());
    }

    /** The input is a file that may or may not be a sound. */
    inline void soundCheck (const std::uint8_t* data, size_t size)
    {
        const auto file = scratch().getChildFile ("candidate.vellix");
        file.replaceWithData (data, size);
        juce::ignoreUnused (RackLibrary::valid (file));
    }

    inline void visit (const PropertyList& value, int depth)
    {
        juce::ignoreUnused (value.getText(), value.getUnsignedValue(), value["CFBundleIdentifier"].getText());

        if (depth < 64)
            for (const auto& element : value.getElements())
                visit (element, depth + 1);
    }

    /** The input is an Info.plist, XML or binary. */
    inline void propertyList (const std::uint8_t* data, size_t size)
    {
        visit (PropertyList::parse (data, size), 0);
    }

    /** The input is a VST3 bundle's moduleinfo.json. */
    inline void moduleInfo (const std::uint8_t* data, size_t size)
    {
        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

        if (const auto found = VST3ModuleInfo::read (text, juce::File ("/usr/lib/vst3/Fuzzed.vst3")))
            for (const auto& description : *found)
                juce::ignoreUnused (description.createXml());
    }

    /** The LV2 libraries bundled with JUCE, as its LV2 host uses them to
        read a plug-in's state: a world and a URI map of their own. */
    struct Lv2Reader
    {
        Lv2Reader()
        {
            map.handle = &ids;
            map.map = [] (LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
                auto& table = *static_cast<std::map<std::string, LV2_URID>*> (handle);
                return table.emplace (uri, (LV2_URID) table.size() + 1).first->second;
            };
        }

        ~Lv2Reader() { lilv_world_free (world); }

        void read (const std::vector<char>& text)
        {
            if (auto* state = lilv_state_new_from_string (world, &map, text.data()))
                lilv_state_free (state);
        }

        LilvWorld* world = lilv_world_new();
        std::map<std::string, LV2_URID> ids;
        LV2_URID_Map map {};
    };

    /** The first byte chooses the format (even: VST3, odd: LV2), the rest is
        a slot's state. What PluginStateCheck lets through goes to the
        readers the format would give it to, which must survive it. */
    inline void pluginState (const std::uint8_t* data, size_t size)
    {
        if (size == 0)
            return;

        juce::PluginDescription description;
        description.pluginFormatName = (data[0] & 1) == 0 ? "VST3" : "LV2";
        const juce::MemoryBlock state (data + 1, size - 1);

        if (PluginStateCheck::refusal (description, state).isNotEmpty())
            return;

        if (description.pluginFormatName == "VST3")
        {
            // As JUCE's VST3 host reads its wrapper, and a JUCE-built plug-in its own inside.
            if (const auto outer = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize()))
            {
                for (const auto* part : { "IComponent", "IEditController" })
                {
                    juce::MemoryBlock inner;

                    if (const auto* element = outer->getChildByName (part))
                        if (inner.fromBase64Encoding (element->getAllSubText()))
                            juce::ignoreUnused (juce::AudioProcessor::getXmlFromBinary (inner.getData(), (int) inner.getSize()));
                }
            }

            return;
        }

        // JUCE's LV2 host hands the bytes on with a zero byte added.
        static Lv2Reader reader;
        std::vector<char> text (state.begin(), state.end());
        text.push_back (0);
        reader.read (text);
    }

    /** The input is a slot's preview. */
    inline void preview (const std::uint8_t* data, size_t size)
    {
        const auto image = PreviewImage::decode (juce::MemoryBlock (data, size));
        juce::ignoreUnused (image.isValid());
    }

    //==============================================================================
    /** Seeds too large to keep in the repository, made by each fuzz build
        (vellix_fuzz_seeds) and by the corpus test: the deep nesting that
        once overflowed JUCE's readers and the LV2 libraries, and pictures
        that declare huge sizes. Each is far above the bounds the readers
        check, so mutations around the bounds are close by. */
    inline std::vector<std::pair<std::string, std::string>> generatedSeeds (const std::string& target)
    {
        const auto repeat = [] (const std::string& part, int times) {
            std::string result;
            result.reserve (part.size() * (size_t) times);

            for (int i = 0; i < times; ++i)
                result += part;

            return result;
        };

        const auto binaryXml = [] (const std::string& text) {
            std::string result = "VC2!";
            const auto length = (std::uint32_t) text.size() + 1;

            for (int i = 0; i < 4; ++i)
                result += (char) ((length >> (8 * i)) & 0xff);

            return result + text + std::string (1, '\0');
        };

        const auto base64 = [] (const std::string& bytes) {
            return juce::MemoryBlock (bytes.data(), bytes.size()).toBase64Encoding().toStdString();
        };

        const auto nested = [&] (const std::string& tag, int depth) {
            return repeat ("<" + tag + ">", depth) + repeat ("</" + tag + ">", depth);
        };

        const auto deepTurtle = [&] (int depth, const std::string& open, const std::string& close) {
            return "<urn:juce:stateString> <urn:fixture#state> " + repeat (open, depth) + "1" + repeat (close, depth) + " .\n";
        };

        const auto pngHeader = [] (std::uint32_t width, std::uint32_t height) {
            std::string result ("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);

            for (auto value : { width, height })
                for (int shift = 24; shift >= 0; shift -= 8)
                    result += (char) ((value >> shift) & 0xff);

            return result + std::string ("\x08\x06\0\0\0\0\0\0\0", 9);
        };

        const auto deepVst3 = binaryXml ("<VST3PluginState>" + nested ("a", 60000) + "</VST3PluginState>");
        const auto innerVst3 = binaryXml ("<VST3PluginState><IComponent>" + base64 (binaryXml (nested ("a", 60000)))
                                          + "</IComponent></VST3PluginState>");
        const auto lv2Deep = deepTurtle (100000, "[ <urn:p> ", " ]");

        const auto sound = [&] (const std::string& slots) {
            return binaryXml ("<VELLIX name=\"Deep\" synthLayers=\"4\"><PARAMETERS>"
                              "<PARAM id=\"master\" value=\"nan\"/><PARAM id=\"volume0\" value=\"inf\"/></PARAMETERS>"
                              + slots + "</VELLIX>");
        };

        const auto lv2Slot = [&] (int index, const std::string& state) {
            return "<SLOT index=\"" + std::to_string (index) + "\"><PLUGIN name=\"x\" format=\"LV2\" "
                                                               "file=\"urn:fuzz:missing\" uniqueId=\"0\" isInstrument=\"0\"/><STATE>"
                + base64 (state)
                + "</STATE></SLOT>";
        };

        if (target == "rack_state" || target == "sound_check")
            return {
                { "deep-document", sound (nested ("SLOT", 60000)) },
                { "deep-lv2-state", sound (lv2Slot (4, lv2Deep)) },
                { "many-slots", sound (repeat (lv2Slot (4, "") + lv2Slot (9, "") + lv2Slot (4, "x"), 2000)) },
            };

        if (target == "library_index")
            return { { "deep-index", "<VELLIX_LIBRARY>" + nested ("FOLDER", 60000) + "</VELLIX_LIBRARY>" } };

        if (target == "property_list")
            return { { "deep-plist", "<?xml version=\"1.0\"?><plist version=\"1.0\">" + nested ("array", 60000) + "</plist>" } };

        if (target == "module_info")
            return { { "deep-json", "{\"Classes\": " + repeat ("[", 100000) + repeat ("]", 100000) + "}" } };

        if (target == "plugin_state")
            return {
                { "vst3-deep-wrapper", std::string (1, '\0') + deepVst3 },
                { "vst3-deep-inside", std::string (1, '\0') + innerVst3 },
                { "lv2-deep-blank-nodes", "\x01" + lv2Deep },
                { "lv2-deep-collections", "\x01" + deepTurtle (100000, "(", ")") },
            };

        if (target == "preview")
            return {
                { "png-20000-square", pngHeader (20000, 20000) },
                { "png-601-wide", pngHeader (601, 10) },
                { "gif-20000-square", std::string ("GIF89a\x20\x4e\x20\x4e\x80\0\0\0\0\0\xff\xff\xff"
                                                   "\x2c\0\0\0\0\x20\x4e\x20\x4e\0\x02\x02\x44\x01\0\x3b",
                                                   35) },
            };

        return {};
    }

    struct Target
    {
        const char* name;
        std::function<void (const std::uint8_t*, size_t)> run;
    };

    inline const std::vector<Target>& targets()
    {
        static const std::vector<Target> all {
            { "rack_state", rackState },
            { "library_index", libraryIndex },
            { "sound_check", soundCheck },
            { "property_list", propertyList },
            { "module_info", moduleInfo },
            { "plugin_state", pluginState },
            { "preview", preview },
        };

        return all;
    }
}
