/*
 * Explains a failed plug-in load by finding the plug-in's shared library and trying to load it
 * with dlopen in this process. libraryOf maps a description to a library file: the VST3 bundle
 * layout, or the LV2 library URI looked up through lilv. ofLibrary returns the loader's error
 * text, shortened. explain appends that text to the error it was given.
 */
#include "hosting/LoadFailureReason.h"

#include <dlfcn.h>

#if JUCE_PLUGINHOST_LV2
extern "C"
{
#include <lilv/lilv.h>
}
#endif

namespace
{
    // The longest reason shown; the loader's text names whole paths.
    constexpr int longestReason = 160;

    // The architecture folder name inside a VST3 bundle on Linux, for the architecture this code
    // was built for.
    const char* vst3Architecture()
    {
#if defined(__x86_64__)
        return "x86_64-linux";
#elif defined(__aarch64__)
        return "aarch64-linux";
#elif defined(__i386__)
        return "i386-linux";
#else
        return "";
#endif
    }
}

juce::String LoadFailureReason::ofLibrary (const juce::File& library)
{
    if (! library.existsAsFile())
        return {};

    // Clears any earlier loader error, so that the text read after a failure belongs to this call.
    dlerror();
    // RTLD_NOW resolves every symbol at once, so a missing symbol is reported here rather than at
    // its first call.
    auto* handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

    if (handle != nullptr)
    {
        // The library loads, so there is no reason to give; it is closed again at once.
        dlclose (handle);
        return {};
    }

    const auto* text = dlerror();

    if (text == nullptr)
        return {};

    // "<library path>: undefined symbol: foo": the path is the plug-in the
    // user chose, so what follows it is the news.
    auto reason = juce::String::fromUTF8 (text, (int) strnlen (text, 4096));
    // Example: "/p/x.so: undefined symbol: foo" becomes "undefined symbol: foo".
    const auto path = library.getFullPathName() + ": ";

    if (reason.startsWith (path))
        reason = reason.substring (path.length());

    reason = reason.trim();
    // A reason longer than 160 characters is cut to 160 and "..." is added.
    return reason.length() > longestReason ? reason.substring (0, longestReason) + "..." : reason;
}

juce::File LoadFailureReason::libraryOf (const juce::PluginDescription& description, const juce::Array<juce::File>& lv2Folders)
{
    if (description.pluginFormatName == "VST3")
    {
        const juce::File bundle (description.fileOrIdentifier);

        // A VST3 that is a plain file is the library itself. A bundle maps to, e.g.,
        // Foo.vst3/Contents/x86_64-linux/Foo.so.
        if (bundle.existsAsFile())
            return bundle;

        return bundle.getChildFile ("Contents").getChildFile (vst3Architecture()).getChildFile (bundle.getFileNameWithoutExtension() + ".so");
    }

#if JUCE_PLUGINHOST_LV2
    if (description.pluginFormatName == "LV2")
    {
        juce::StringArray paths;

        for (const auto& folder : lv2Folders)
            if (folder.isDirectory())
                paths.add (folder.getFullPathName());

        // With no path, lilv would fall back to the system's own LV2 path.
        if (paths.isEmpty())
            return {};

        auto* world = lilv_world_new();

        if (world == nullptr)
            return {};

        auto* lv2Path = lilv_new_string (world, paths.joinIntoString (":").toRawUTF8());
        lilv_world_set_option (world, LILV_OPTION_LV2_PATH, lv2Path);
        lilv_node_free (lv2Path);
        lilv_world_load_all (world);

        juce::File library;
        auto* uri = lilv_new_uri (world, description.fileOrIdentifier.toRawUTF8());

        if (const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri))
        {
            if (const auto* libraryUri = lilv_node_as_uri (lilv_plugin_get_library_uri (plugin)))
            {
                if (char* path = lilv_file_uri_parse (libraryUri, nullptr))
                {
                    library = juce::File (juce::String::fromUTF8 (path));
                    lilv_free (path);
                }
            }
        }

        // Both are freed on every path; the library stays empty when the URI or its library is not
        // found.
        lilv_node_free (uri);
        lilv_world_free (world);
        return library;
    }
#else
    juce::ignoreUnused (lv2Folders);
#endif

    return {};
}

juce::String LoadFailureReason::explain (const juce::PluginDescription& description, const juce::String& error,
                                         const juce::Array<juce::File>& lv2Folders)
{
    const auto reason = ofLibrary (libraryOf (description, lv2Folders));

    if (reason.isEmpty())
        return error;

    // Example: "Could not load" and "undefined symbol: foo" give "Could not load (undefined
    // symbol: foo)".
    return error.isNotEmpty() ? error + " (" + reason + ")" : reason;
}
