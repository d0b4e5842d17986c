// The built application started for real on the current (virtual) display,
// each time with a home folder of its own: the settings file, the quit
// sequence, the recovered session file, a killed session, a second launch,
// the window's size limits, a quit while the audio/MIDI settings dialog
// is open, and a rack kept through kills at many moments.
//
// Windows are found and closed through the window manager (xdotool, wmctrl),
// as a user would. Every wait is bounded; a hanging application is killed so
// that the test fails instead of blocking the run.

#include "IdleCost.h"
#include "hosting/PluginTrust.h"
#include "rack/ChainProcessor.h"
#include "support/ChildProcesses.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <random>
#include <thread>

extern char** environ;

namespace
{
    using Clock = std::chrono::steady_clock;

    juce::File applicationBinary()
    {
#ifdef VELLIX_APP_PATH
        return juce::File (VELLIX_APP_PATH);
#else
        return {};
#endif
    }

    /** Runs a helper tool and returns its standard output. */
    juce::String runTool (const juce::StringArray& arguments, int timeoutMs = 5000)
    {
        juce::ChildProcess tool;

        if (! tool.start (arguments, juce::ChildProcess::wantStdOut))
            return {};

        auto output = tool.readAllProcessOutput();
        tool.waitForProcessToFinish (timeoutMs);
        return output;
    }

    bool toolsAvailable()
    {
        return juce::File ("/usr/bin/xdotool").existsAsFile() && juce::File ("/usr/bin/wmctrl").existsAsFile();
    }

    /** Visible windows titled exactly "VELLIX", of one process or of all. */
    juce::StringArray mainWindows (pid_t pid = 0)
    {
        juce::StringArray arguments { "xdotool", "search", "--all", "--onlyvisible" };

        if (pid != 0)
            arguments.addArray ({ "--pid", juce::String (pid) });

        arguments.addArray ({ "--name", "^VELLIX$" });
        return juce::StringArray::fromLines (runTool (arguments).trim());
    }

    /** The window's _NET_WM_STATE atoms, as xprop gives them. */
    juce::String windowState (const juce::String& window)
    {
        return runTool ({ "xprop", "-id", window, "_NET_WM_STATE" });
    }

    bool waitFor (const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds (10))
    {
        const auto end = Clock::now() + timeout;

        while (! done())
        {
            if (Clock::now() >= end)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }

        return true;
    }

    juce::StringArray windowsNamed (const juce::String& pattern, pid_t pid)
    {
        auto lines = juce::StringArray::fromLines (runTool ({ "xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                              juce::String (pid), "--name", pattern })
                                                       .trim());
        lines.removeEmptyStrings();
        return lines;
    }

    /** The window's size, with (outer) or without the window manager's frame. */
    juce::Rectangle<int> windowSize (const juce::String& window, bool outer)
    {
        juce::StringPairArray values;

        for (auto& line : juce::StringArray::fromLines (runTool ({ "xdotool", "getwindowgeometry", "--shell", window })))
            values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));

        int width = values["WIDTH"].getIntValue();
        int height = values["HEIGHT"].getIntValue();

        if (outer)
        {
            // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
            auto extents = juce::StringArray::fromTokens (runTool ({ "xprop", "-id", window, "_NET_FRAME_EXTENTS" })
                                                              .fromFirstOccurrenceOf ("=", false, false),
                                                          ",", {});
            extents.trim();

            if (extents.size() == 4)
            {
                width += extents[0].getIntValue() + extents[1].getIntValue();
                height += extents[2].getIntValue() + extents[3].getIntValue();
            }
        }

        return { width, height };
    }

    /** Asks the window manager for a new size and returns the size it gives. */
    /** Asks the window manager for a size until the window has one that
        `settled` accepts (at most 20 s), and gives the last size seen. The
        application answers a request it must limit by resizing again, which
        on a loaded machine can come seconds after the request; and a request
        answered before JUCE has learnt the size of the window manager's frame
        is limited without the frame, as a user's first drag would be, so the
        request is repeated every two seconds as a user goes on dragging. */
    juce::Rectangle<int> requestSize (const juce::String& window, int width, int height,
                                      const std::function<bool (juce::Rectangle<int>)>& settled)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);

        for (int tick = 0;; ++tick)
        {
            if (tick % 20 == 0)
                runTool ({ "xdotool", "windowsize", window, juce::String (width), juce::String (height) });

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            const auto size = windowSize (window, true);

            if (settled (size) || std::chrono::steady_clock::now() >= end)
                return size;
        }
    }

    /** The process that holds the lock by which the application refuses a
        second instance; 0 when nobody does. The lock is the user's, whatever
        the home folder: the runs here have no XDG_RUNTIME_DIR, so it is in
        /tmp/vellix-<uid>. */
    pid_t instanceLockHolder (uid_t user = getuid())
    {
        const auto path = "/tmp/vellix-" + juce::String ((int) user) + "/vellix.lock";
        const int fd = ::open (path.toRawUTF8(), O_RDWR);

        if (fd < 0)
            return 0;

        struct flock query
        {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        const bool asked = fcntl (fd, F_GETLK, &query) == 0;
        ::close (fd);

        return asked && query.l_type != F_UNLCK ? query.l_pid : 0;
    }

    /** One run of the application with the given home folder. */
    class ApplicationRun
    {
    public:
        explicit ApplicationRun (juce::File homeToUse) : home (std::move (homeToUse)) {}

        ~ApplicationRun()
        {
            if (running())
                kill (SIGKILL);
        }

        /** Starts the process; false when it could not be spawned. */
        bool spawn()
        {
            juce::StringArray environment;

            for (auto** entry = environ; *entry != nullptr; ++entry)
            {
                const juce::String variable (*entry);

                // The application must find its settings and documents only
                // under the given home.
                if (! variable.startsWith ("HOME=") && ! variable.startsWith ("XDG_"))
                    environment.add (variable);
            }

            environment.add ("HOME=" + home.getFullPathName());

            std::vector<char*> envp;

            for (auto& variable : environment)
                envp.push_back (const_cast<char*> (variable.toRawUTF8()));

            envp.push_back (nullptr);

            // Another user's run goes through setpriv, which becomes the
            // application: the process keeps its id.
            juce::StringArray command;

            if (user != getuid())
                command.addArray ({ "/usr/bin/setpriv", "--reuid=" + juce::String ((int) user),
                                    "--regid=" + juce::String ((int) user), "--clear-groups", "--" });

            command.add (applicationBinary().getFullPathName());
            const auto path = command[0];
            const auto log = home.getChildFile ("application.log").getFullPathName();
            std::vector<char*> argv;

            for (auto& part : command)
                argv.push_back (const_cast<char*> (part.toRawUTF8()));

            argv.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, log.toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

            const int result = posix_spawn (&pid, path.toRawUTF8(), &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy (&actions);

            if (result != 0)
            {
                pid = 0;
                return false;
            }

            exited = false;
            return true;
        }

        enum class Start
        {
            window,
            lockHeldElsewhere,
            failed
        };

        /** Starts the application and waits for its main window. The instance
            lock is the user's, so a run of the application elsewhere (another
            test) makes a start bow out at once: wait for it and start again. */
        Start start (std::chrono::seconds timeout = std::chrono::seconds (120))
        {
            const auto end = Clock::now() + timeout;

            for (;;)
            {
                while (instanceLockHolder (user) != 0)
                {
                    if (Clock::now() >= end)
                        return Start::lockHeldElsewhere;

                    std::this_thread::sleep_for (std::chrono::milliseconds (100));
                }

                if (! spawn())
                    return Start::failed;

                // A placeholder window comes first and is replaced once the
                // content exists; the main window is the one at the content's size.
                while (running())
                {
                    for (auto& candidate : mainWindows (pid))
                    {
                        if (candidate.isNotEmpty() && windowSize (candidate, false).getWidth() >= 980)
                        {
                            window = candidate;
                            return Start::window;
                        }
                    }

                    if (Clock::now() >= end)
                        return Start::failed;

                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
                }

                // Gone before showing a window: only another instance explains it.
                const auto holder = instanceLockHolder (user);

                if (holder == 0 || holder == pid)
                    return Start::failed;
            }
        }

        bool running()
        {
            if (pid == 0 || exited)
                return false;

            int status = 0;

            if (waitpid (pid, &status, WNOHANG) == pid)
            {
                exited = true;
                exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
                return false;
            }

            return true;
        }

        /** Waits for the process to end by itself; kills it after the timeout.
            Returns the exit code, or nothing when it had to be killed. */
        std::optional<int> waitForExit (std::chrono::milliseconds timeout)
        {
            const auto end = Clock::now() + timeout;

            while (running())
            {
                if (Clock::now() >= end)
                {
                    kill (SIGKILL);
                    return std::nullopt;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }

            return exitCode;
        }

        void kill (int signal)
        {
            if (! running())
                return;

            ::kill (pid, signal);
            int status = 0;
            waitpid (pid, &status, 0);
            exited = true;
            exitCode = 128 + signal;
        }

        juce::String logTail() const
        {
            const auto text = home.getChildFile ("application.log").loadFileAsString();
            return "\n--- application output ---\n" + text.substring (juce::jmax (0, text.length() - 2000));
        }

        pid_t pid = 0;
        juce::String window;

        /** Whose run it is: another user's needs the tests to run as root. */
        uid_t user = getuid();

    private:
        juce::File home;
        bool exited = true;
        int exitCode = -1;
    };

    /** Clicks a point of the window's content, as a user would. */
    void clickAt (const juce::String& window, juce::Point<int> point)
    {
        runTool ({ "xdotool", "mousemove", "--sync", "--window", window, juce::String (point.x), juce::String (point.y),
                   "click", "1" });
    }

    /** The middle of the first layer's MUTE button in the window's content:
        the rack editor's layout below the 42-pixel header. */
    juce::Point<int> firstMuteButton (const juce::String& window)
    {
        const auto size = windowSize (window, false);
        const int w = size.getWidth();
        const int h = size.getHeight() - 42;
        const int effectHeight = h < 708 ? 112 : juce::jmin ((h - 260) / 4, 160);
        const int mixerTop = 42 + h - 73 - effectHeight - 193;
        return { 39 + (w - 78) / 8 - 42, mixerTop + 134 };
    }

    /** Chooses the first sound of the sound menu (at 39, 72 in the editor).
        The window is given the keyboard first, and a menu a slower try left
        open is closed. */
    void openFirstSound (const juce::String& window)
    {
        runTool ({ "xdotool", "windowactivate", "--sync", window });
        runTool ({ "xdotool", "key", "Escape" });
        clickAt (window, { 39 + 112, 42 + 72 + 14 });
        std::this_thread::sleep_for (std::chrono::milliseconds (600));
        runTool ({ "xdotool", "key", "--delay", "100", "Down", "Return" });
    }

    /** What a rack-state file holds, as far as these tests look. */
    struct RackSeen
    {
        bool opens = false;
        juce::StringArray plugins; // "<slot>:<name>"
        bool firstLayerMuted = false;
    };

    RackSeen rackIn (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        RackSeen seen;

        if (! file.loadFileAsData (bytes))
            return seen;

        const auto xml = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());

        if (xml == nullptr || ! xml->hasTagName ("VELLIX"))
            return seen;

        seen.opens = true;

        for (auto* slot : xml->getChildWithTagNameIterator ("SLOT"))
            if (auto* plugin = slot->getChildByName ("PLUGIN"))
                seen.plugins.add (slot->getStringAttribute ("index") + ":" + plugin->getStringAttribute ("name"));

        if (auto* parameters = xml->getChildByName ("PARAMETERS"))
            if (auto* mute = parameters->getChildByAttribute ("id", "mute0"))
                seen.firstLayerMuted = mute->getDoubleAttribute ("value") > 0.5;

        return seen;
    }

    /** Whether a write of the kept rack is under way in the folder: its
        temporary file exists until it takes the kept file's place. */
    bool keptWriteUnderWay (const juce::File& folder)
    {
        bool found = false;

        if (auto* dir = ::opendir (folder.getFullPathName().toRawUTF8()))
        {
            while (auto* entry = ::readdir (dir))
            {
                const juce::String name (entry->d_name);
                found = found || (name.startsWith (".VELLIX_temp") && name.endsWith (".session"));
            }

            ::closedir (dir);
        }

        return found;
    }

    juce::File builtFixture (const char* name)
    {
        return juce::File (VELLIX_TEST_BINARY_DIR).getParentDirectory().getChildFile ("fixtures/vst3").getChildFile (name);
    }

    /** A home folder for the runs of one test, removed afterwards. */
    struct ApplicationSlow : ::testing::Test
    {
        juce::File home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getNonexistentChildFile ("vellix-home", {}, false);

        void SetUp() override
        {
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
                GTEST_SKIP() << "needs a display; run under scripts/headless.sh";

            if (! applicationBinary().existsAsFile())
                GTEST_SKIP() << "the application was not built (VELLIX_BUILD_APP off?)";

            if (! toolsAvailable())
                GTEST_SKIP() << "needs xdotool and wmctrl (scripts/install-deps.sh)";

            ASSERT_TRUE (home.createDirectory().wasOk());
        }

        void TearDown() override { home.deleteRecursively(); }

        juce::File settingsFile() const { return home.getChildFile (".VELLIX/VELLIX.settings"); }
        juce::File soundsFolder() const { return home.getChildFile ("Documents/VELLIX/Sounds"); }
        juce::File keptFile() const { return home.getChildFile (".VELLIX/VELLIX.session"); }

        /** "A fixture pair.vellix" in the sound library, first in its menu:
            the fixture instrument in slot 0 and the fixture effect in slot 4,
            each with a preview of the largest captured size, so that each
            write of the rack takes long enough to be killed in. The bundles
            are approved as if the user had chosen them. False when the
            fixtures are not built. */
        bool writeFixtureSound() const
        {
            ChainProcessor rack;
            juce::MemoryBlock bytes;
            rack.getStateInformation (bytes);
            auto xml = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
            xml->setAttribute ("name", "A fixture pair");

            const auto previousApprovals = PluginTrust::approvalsFile();
            PluginTrust::setApprovalsFile (home.getChildFile (".VELLIX/approved-plugins.txt"));
            juce::Random random (15);

            for (const auto& [bundleName, slot] : { std::pair<const char*, int> { "FixtureInstrument.vst3", 0 },
                                                    std::pair<const char*, int> { "FixtureEffect.vst3", 4 } })
            {
                juce::OwnedArray<juce::PluginDescription> found;
                juce::VST3PluginFormat().findAllTypesForFile (found, builtFixture (bundleName).getFullPathName());

                if (found.size() != 1)
                    return false;

                PluginTrust::approve (builtFixture (bundleName));

                juce::Image noise (juce::Image::RGB, 600, 400, false);

                for (int y = 0; y < noise.getHeight(); ++y)
                    for (int x = 0; x < noise.getWidth(); ++x)
                        noise.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt()).withAlpha (1.0f));

                juce::MemoryOutputStream png;
                juce::PNGImageFormat().writeImageToStream (noise, png);

                auto* slotXml = xml->getChildByAttribute ("index", juce::String (slot));
                slotXml->addChildElement (found[0]->createXml().release());
                slotXml->createNewChildElement ("STATE");
                slotXml->createNewChildElement ("PREVIEW")->addTextElement (png.getMemoryBlock().toBase64Encoding());
            }

            PluginTrust::setApprovalsFile (previousApprovals);

            juce::MemoryBlock sound;
            juce::AudioProcessor::copyXmlToBinary (*xml, sound);
            return soundsFolder().createDirectory().wasOk()
                && soundsFolder().getChildFile ("A fixture pair.vellix").replaceWithData (sound.getData(), sound.getSize());
        }

        /** Opens the fixture sound in the running application and waits
            until the kept rack shows it; false when it never did. */
        bool openFixtureSound (ApplicationRun& run)
        {
            const auto end = Clock::now() + std::chrono::seconds (60);
            const auto hasBoth = [this] {
                const auto seen = rackIn (keptFile());
                return seen.plugins.joinIntoString (" ") == "0:Fixture Instrument 4:Fixture Effect";
            };

            // A menu can open before the window takes input on a busy machine.
            while (! hasBoth() && Clock::now() < end && run.running())
            {
                openFirstSound (run.window);

                for (int i = 0; i < 160 && ! hasBoth(); ++i)
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }

            // A menu left open by a try whose keys went astray would take the next click.
            runTool ({ "xdotool", "key", "Escape" });
            return hasBoth();
        }

        /** Mutes the first layer; the time right after the click, from which
            on the rack may hold the mute. */
        Clock::time_point muteFirstLayer (ApplicationRun& run)
        {
            clickAt (run.window, firstMuteButton (run.window));
            return Clock::now();
        }

        /** The settings as they are on disk now. */
        std::unique_ptr<juce::PropertiesFile> readSettings() const
        {
            juce::PropertiesFile::Options options;
            options.applicationName = "VELLIX";
            options.filenameSuffix = ".settings";
            return std::make_unique<juce::PropertiesFile> (settingsFile(), options);
        }

        juce::Array<juce::File> soundFiles() const
        {
            return soundsFolder().findChildFiles (juce::File::findFiles, false, "*.vellix");
        }

        static void skipBecauseTheLockIsHeld()
        {
            GTEST_SKIP() << "another VELLIX (pid " << instanceLockHolder()
                         << ") has held the single-instance lock for two minutes";
        }

        /** Starts the run and returns its main window; empty (with the test
            failed or skipped) when there is none. */
        juce::String startOrSkip (ApplicationRun& run)
        {
            switch (run.start())
            {
                case ApplicationRun::Start::window:
                    return run.window;

                case ApplicationRun::Start::lockHeldElsewhere:
                    skipBecauseTheLockIsHeld();
                    return {};

                case ApplicationRun::Start::failed:
                    ADD_FAILURE() << "no main window" << run.logTail();
                    return {};
            }

            return {};
        }

        /** Asks the window manager to close a window, given by its id or
            (byId false) by its name, as wmctrl finds it. */
        static bool closeWindow (const juce::String& window, bool byId = true)
        {
            juce::ChildProcess wmctrl;
            return wmctrl.start (byId ? juce::StringArray { "wmctrl", "-i", "-c", window }
                                      : juce::StringArray { "wmctrl", "-c", window })
                && wmctrl.waitForProcessToFinish (5000)
                && wmctrl.getExitCode() == 0;
        }
    };
}

TEST_F (ApplicationSlow, QuitStoresTheRackAndOnlyTheNextStartRecoversIt)
{
    juce::MemoryBlock storedRack;

    {
        SCOPED_TRACE ("first start");
        ApplicationRun run (home);
        const auto window = startOrSkip (run);

        if (window.isEmpty())
            return;

        // Nothing of a rack is on disk while the first session runs.
        if (settingsFile().existsAsFile())
        {
            EXPECT_FALSE (readSettings()->containsKey ("filterState"));
        }

        EXPECT_TRUE (soundFiles().isEmpty());

        // An untouched rack is not recovered: this session mutes a layer,
        // which the kept rack shows about a second later.
        for (int attempt = 0; attempt < 3 && ! rackIn (keptFile()).firstLayerMuted; ++attempt)
        {
            clickAt (window, firstMuteButton (window));

            for (int i = 0; i < 200 && ! rackIn (keptFile()).firstLayerMuted; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }

        ASSERT_TRUE (rackIn (keptFile()).firstLayerMuted) << "the mute never reached the kept rack" << run.logTail();

        const auto closing = Clock::now();
        ASSERT_TRUE (closeWindow (window));
        const auto code = run.waitForExit (std::chrono::seconds (20));
        ASSERT_TRUE (code.has_value()) << "did not quit after the close request" << run.logTail();
        EXPECT_EQ (*code, 0) << run.logTail();
        std::cout << "[ quit took " << std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - closing).count()
                  << " ms ]" << std::endl;

        ASSERT_TRUE (settingsFile().existsAsFile());
        const auto settings = readSettings();
        EXPECT_TRUE (storedRack.fromBase64Encoding (settings->getValue ("filterState")));
        EXPECT_GT (storedRack.getSize(), 0u);
        EXPECT_FALSE (settings->containsKey ("previousRackState"));
        EXPECT_FALSE (keptFile().exists()) << "a normal quit left the kept rack behind";
        ASSERT_TRUE (settings->containsKey ("shouldMuteInput"));
        EXPECT_FALSE (settings->getBoolValue ("shouldMuteInput", true));
        EXPECT_TRUE (soundFiles().isEmpty());
    }

    ASSERT_GT (storedRack.getSize(), 0u);
    juce::File recovered;

    {
        SCOPED_TRACE ("start after a quit");
        const auto before = juce::Time (juce::Time::currentTimeMillis() / 1000 * 1000);
        ApplicationRun run (home);
        const auto window = startOrSkip (run);

        if (window.isEmpty())
            return;
        const auto after = juce::Time::getCurrentTime();

        // The removal reaches the disk before the window exists.
        EXPECT_FALSE (readSettings()->containsKey ("filterState"));
        EXPECT_FALSE (readSettings()->containsKey ("previousRackState"));

        const auto files = soundFiles();
        ASSERT_EQ (files.size(), 1);
        recovered = files[0];

        juce::MemoryBlock bytes;
        ASSERT_TRUE (recovered.loadFileAsData (bytes));
        EXPECT_EQ (bytes, storedRack);

        // "Recovered session " and the local time of this start.
        const auto name = recovered.getFileName();
        bool named = false;

        for (auto t = before; t <= after; t = t + juce::RelativeTime::seconds (1))
            named = named || name == "Recovered session " + t.formatted ("%Y-%m-%d %H-%M-%S") + ".vellix";

        EXPECT_TRUE (named) << name;

        // This session ends without a quit request.
        run.kill (SIGKILL);
    }

    {
        SCOPED_TRACE ("start after a killed session");
        ApplicationRun run (home);
        const auto window = startOrSkip (run);

        if (window.isEmpty())
            return;

        const auto files = soundFiles();
        ASSERT_EQ (files.size(), 1);
        EXPECT_EQ (files[0], recovered);

        ASSERT_TRUE (closeWindow (window));
        EXPECT_EQ (run.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << run.logTail();
    }
}

TEST_F (ApplicationSlow, SecondLaunchOpensNoSecondWindow)
{
    ApplicationRun first (home);
    const auto window = startOrSkip (first);

    if (window.isEmpty())
        return;

    ASSERT_EQ (instanceLockHolder(), first.pid);

    // Minimised: the second launch must bring it back.
    runTool ({ "xdotool", "windowminimize", window });
    ASSERT_TRUE (waitFor ([&] { return windowState (window).contains ("_NET_WM_STATE_HIDDEN"); }))
        << "the window manager did not minimise the window: " << windowState (window);

    // A rack left on disk: a second launch that ran its own start would turn
    // it into a recovered file.
    juce::MemoryBlock rack ("left by a session", 17);
    {
        auto settings = readSettings();
        settings->setValue ("filterState", rack.toBase64Encoding());
        ASSERT_TRUE (settings->save());
    }

    ApplicationRun second (home);
    ASSERT_TRUE (second.spawn());
    const auto code = second.waitForExit (std::chrono::seconds (20));
    ASSERT_TRUE (code.has_value()) << "the second launch kept running" << second.logTail();
    EXPECT_EQ (*code, 0) << second.logTail();

    EXPECT_TRUE (soundFiles().isEmpty());
    EXPECT_EQ (readSettings()->getValue ("filterState"), rack.toBase64Encoding());
    EXPECT_TRUE (second.logTail().contains ("VELLIX is already running: its window was brought to the front"))
        << second.logTail();

    // Shown again, at the front, with the focus.
    EXPECT_TRUE (waitFor ([&] { return ! windowState (window).contains ("_NET_WM_STATE_HIDDEN")
                                    && runTool ({ "xdotool", "getactivewindow" }).trim() == window; }))
        << "state: " << windowState (window) << " active: " << runTool ({ "xdotool", "getactivewindow" });

    EXPECT_TRUE (first.running());
    auto all = mainWindows();
    all.removeEmptyStrings();
    EXPECT_EQ (all.joinIntoString (" "), window);

    ASSERT_TRUE (closeWindow (window));
    EXPECT_EQ (first.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << first.logTail();
}

TEST_F (ApplicationSlow, WindowStartsAtTheContentsSizeAndKeepsWithinItsLimits)
{
    ApplicationRun run (home);
    const auto window = startOrSkip (run);

    if (window.isEmpty())
        return;

    // The content's size: the rack editor's plus the 42-pixel header.
    const auto initial = windowSize (window, false);
    EXPECT_EQ (initial.getWidth(), 1120);
    EXPECT_GE (initial.getHeight(), 762);
    EXPECT_LE (initial.getHeight(), 942);

    // The limits hold for the whole window, native title bar included.
    const juce::Rectangle<int> smallest (980, 762);
    EXPECT_EQ (requestSize (window, 400, 300, [&] (auto size) { return size == smallest; }), smallest);

    const auto withinLargest = [] (juce::Rectangle<int> size) {
        return size.getWidth() <= 1800 && size.getHeight() <= 1342 && size.getWidth() > 1120;
    };

    const auto large = requestSize (window, 3000, 2000, withinLargest);
    EXPECT_LE (large.getWidth(), 1800);
    EXPECT_LE (large.getHeight(), 1342);
    EXPECT_GT (large.getWidth(), 1120) << "the window did not grow at all";

    ASSERT_TRUE (closeWindow (window));
    EXPECT_EQ (run.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << run.logTail();
}

TEST_F (ApplicationSlow, QuitWithTheSettingsDialogOpenStillQuits)
{
    ApplicationRun run (home);
    const auto window = startOrSkip (run);

    if (window.isEmpty())
        return;

    // "AUDIO / MIDI SETUP" sits at (43, 7, 170, 28) in the window's content.
    const auto end = Clock::now() + std::chrono::seconds (20);
    juce::StringArray dialogs;

    while (dialogs.isEmpty() && Clock::now() < end)
    {
        runTool ({ "xdotool", "mousemove", "--sync", "--window", window, "128", "21", "click", "1" });

        for (int i = 0; i < 20 && dialogs.isEmpty(); ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            dialogs = windowsNamed ("^Audio/MIDI Settings$", run.pid);
        }
    }

    ASSERT_FALSE (dialogs.isEmpty()) << "the settings dialog did not open" << run.logTail();

    const auto closing = Clock::now();
    ASSERT_TRUE (closeWindow (window));
    const auto code = run.waitForExit (std::chrono::seconds (20));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - closing);

    ASSERT_TRUE (code.has_value()) << "did not quit with the dialog open" << run.logTail();
    EXPECT_EQ (*code, 0) << run.logTail();
    EXPECT_LT (took.count(), 3000) << "the quit retry took too long";

    // A quit without a dialog takes a few tens of milliseconds; this one went
    // through the retry, which cannot come sooner than 100 ms.
    EXPECT_GE (took.count(), 100) << "quit without dismissing the dialog first";
    std::cout << "[ quit with the dialog open took " << took.count() << " ms ]" << std::endl;

    juce::MemoryBlock stored;
    EXPECT_TRUE (stored.fromBase64Encoding (readSettings()->getValue ("filterState")));
    EXPECT_GT (stored.getSize(), 0u);
}

TEST_F (ApplicationSlow, IdleWithAnEmptyRack)
{
    ApplicationRun run (home);
    const auto window = startOrSkip (run);

    if (window.isEmpty())
        return;

    // Idle once the start's own work is done: the first paint, and the first
    // listing of the plug-ins installed, which takes seconds on a machine
    // with many LV2 bundles.
    const auto settling = Clock::now() + std::chrono::seconds (60);

    while (idlecost::measure (run.pid, 2.0).corePercent > 2.0 && Clock::now() < settling)
        ;

    const auto figures = idlecost::measure (run.pid, 10.0);
    std::cout << "[ idle application, empty rack: " << idlecost::describe (figures) << " ]" << std::endl;

    ASSERT_TRUE (closeWindow (window));
    EXPECT_EQ (run.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << run.logTail();
}

TEST_F (ApplicationSlow, WindowToolsFindTheWindowByNameAndCloseItThroughTheQuit)
{
    ApplicationRun run (home);
    const auto window = startOrSkip (run);

    if (window.isEmpty())
        return;

    EXPECT_TRUE (runTool ({ "xprop", "-id", window, "_NET_WM_NAME" }).contains ("_NET_WM_NAME(UTF8_STRING) = \"VELLIX\""));
    EXPECT_TRUE (runTool ({ "xprop", "-id", window, "WM_CLASS" }).contains ("WM_CLASS(STRING) = \"vellix\", \"VELLIX\""));

    // wmctrl lists a window by its _NET_WM_NAME: "<id> <desktop> <host> VELLIX".
    const auto listing = runTool ({ "wmctrl", "-l" });
    bool listed = false;

    for (auto& line : juce::StringArray::fromLines (listing))
        listed = listed || (line.upToFirstOccurrenceOf (" ", false, false).getHexValue64() == window.getLargeIntValue() && line.trimEnd().endsWith (" VELLIX"));

    EXPECT_TRUE (listed) << listing;

    // Closed by name, as a user's script would: the normal quit stores the rack.
    ASSERT_TRUE (closeWindow ("VELLIX", false));
    const auto code = run.waitForExit (std::chrono::seconds (20));
    ASSERT_TRUE (code.has_value()) << "did not quit after wmctrl -c VELLIX" << run.logTail();
    EXPECT_EQ (*code, 0) << run.logTail();

    juce::MemoryBlock stored;
    EXPECT_TRUE (stored.fromBase64Encoding (readSettings()->getValue ("filterState")));
    EXPECT_GT (stored.getSize(), 0u);
}

TEST_F (ApplicationSlow, AnotherUserOfTheMachineRunsAnInstanceOfItsOwn)
{
    if (getuid() != 0)
        GTEST_SKIP() << "starting the application as another user needs root";

    ApplicationRun first (home);
    const auto window = startOrSkip (first);

    if (window.isEmpty())
        return;

    // nobody, with a home of its own: its lock is its own too.
    const auto otherHome = home.getChildFile ("nobody");
    ASSERT_TRUE (otherHome.createDirectory().wasOk());
    ASSERT_EQ (chown (otherHome.getFullPathName().toRawUTF8(), 65534, 65534), 0);

    ApplicationRun other (otherHome);
    other.user = 65534;

    switch (other.start (std::chrono::seconds (60)))
    {
        case ApplicationRun::Start::window:
            break;

        case ApplicationRun::Start::lockHeldElsewhere:
            GTEST_SKIP() << "another VELLIX of nobody (pid " << instanceLockHolder (65534) << ") holds its lock";

        case ApplicationRun::Start::failed:
            FAIL() << "nobody's VELLIX showed no window while ours ran" << other.logTail();
    }

    EXPECT_TRUE (first.running());
    EXPECT_NE (other.window, window);

    ASSERT_TRUE (closeWindow (other.window));
    EXPECT_EQ (other.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << other.logTail();
    ASSERT_TRUE (closeWindow (window));
    EXPECT_EQ (first.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << first.logTail();
}

TEST_F (ApplicationSlow, AKilledSessionLosesAtMostTheLastTwoSecondsOfTheRack)
{
    if (! writeFixtureSound())
        GTEST_SKIP() << "the fixture plug-ins are not built";

    const auto fixtureSound = soundsFolder().getChildFile ("A fixture pair.vellix");
    juce::Array<juce::File> known { fixtureSound };

    // What the previous session's kill must have left: the rack with both
    // plug-ins, muted if the mute came two seconds or more before the kill.
    struct Kill
    {
        double secondsAfterTheMute = 0.0;
        bool duringAWrite = false;
    };

    std::optional<Kill> previous;
    int killsDuringAWrite = 0, killsTwoSecondsAfterTheMute = 0;
    std::mt19937 random (15);
    const auto started = Clock::now();

    const auto checkRecovered = [&] (const char* when) {
        juce::Array<juce::File> added;

        for (const auto& file : soundFiles())
            if (! known.contains (file))
                added.add (file);

        ASSERT_EQ (added.size(), 1) << when;
        known.add (added[0]);
        EXPECT_TRUE (added[0].getFileName().startsWith ("Recovered session ")) << added[0].getFileName();

        const auto seen = rackIn (added[0]);
        ASSERT_TRUE (seen.opens) << "damaged: " << added[0].getFileName();
        EXPECT_EQ (seen.plugins.joinIntoString (" "), "0:Fixture Instrument 4:Fixture Effect") << when;

        if (previous.has_value() && previous->secondsAfterTheMute >= 2.0)
        {
            EXPECT_TRUE (seen.firstLayerMuted) << when << ": killed " << previous->secondsAfterTheMute
                                               << " s after the mute, which is not in the file";
        }
    };

    constexpr int moments = 20;

    for (int moment = 0; moment <= moments; ++moment)
    {
        const auto trace = "start " + std::to_string (moment);
        SCOPED_TRACE (trace);

        ApplicationRun run (home);

        if (startOrSkip (run).isEmpty())
            return;

        if (previous.has_value())
        {
            checkRecovered (trace.c_str());

            // The start has made the kept rack safe and removed it, and with
            // it what a write cut short by the kill left.
            EXPECT_FALSE (keptFile().exists());
            EXPECT_FALSE (keptWriteUnderWay (keptFile().getParentDirectory())) << "an unfinished write was left behind";
        }

        if (moment == moments)
        {
            // A normal quit of an untouched rack: nothing to recover next time.
            ASSERT_TRUE (closeWindow (run.window));
            ASSERT_EQ (run.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << run.logTail();
            break;
        }

        ASSERT_TRUE (openFixtureSound (run)) << "the kept rack never showed the fixture sound" << run.logTail();
        const auto muted = muteFirstLayer (run);

        // The rack's plug-ins run in host processes of their own, which must
        // not outlive a killed VELLIX: they end when their control channel
        // closes, even with nobody left to reap them or ask them to.
        std::vector<processes::Process> hosts;

        for (const auto& child : processes::childrenOf (run.pid))
            if (child.name.rfind ("vellix-plugin-h", 0) == 0)
                hosts.push_back (child);

        EXPECT_GE (hosts.size(), 2u) << "the fixture sound's two plug-ins are not in host processes";

        Kill kill;

        if (moment % 2 == 1)
        {
            // Killed as soon as the write that follows the mute is seen under way.
            const auto end = muted + std::chrono::seconds (3);

            while (! keptWriteUnderWay (keptFile().getParentDirectory()) && Clock::now() < end)
                std::this_thread::sleep_for (std::chrono::microseconds (100));

            run.kill (SIGKILL);
            kill.duringAWrite = keptWriteUnderWay (keptFile().getParentDirectory());
        }
        else
        {
            // Spread over the three seconds after the mute.
            const auto wait = std::chrono::milliseconds (std::uniform_int_distribution<int> (0, 3000) (random));
            std::this_thread::sleep_until (muted + wait);
            run.kill (SIGKILL);
        }

        kill.secondsAfterTheMute = std::chrono::duration<double> (Clock::now() - muted).count();

        const auto hostsEnded = [&hosts] {
            return std::all_of (hosts.begin(), hosts.end(), [] (const auto& host) { return processes::hasEnded (host); });
        };
        const auto giveUp = Clock::now() + std::chrono::seconds (5);

        while (! hostsEnded() && Clock::now() < giveUp)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));

        EXPECT_TRUE (hostsEnded()) << "a plug-in host outlived the killed VELLIX by 5 s";
        killsDuringAWrite += kill.duringAWrite ? 1 : 0;
        killsTwoSecondsAfterTheMute += kill.secondsAfterTheMute >= 2.0 ? 1 : 0;
        previous = kill;
    }

    std::cout << "[ " << moments << " kills, " << killsDuringAWrite << " of them during a write of the kept rack, "
              << killsTwoSecondsAfterTheMute << " two seconds or more after the mute; "
              << std::chrono::duration_cast<std::chrono::seconds> (Clock::now() - started).count() << " s ]" << std::endl;
    EXPECT_GT (killsDuringAWrite, 0) << "no kill came during a write";

    // The untouched rack of the normal quit above makes no file; a normal
    // quit of a changed rack makes exactly one, and the kept rack is gone.
    {
        SCOPED_TRACE ("after a normal quit of an untouched rack");
        ApplicationRun run (home);

        if (startOrSkip (run).isEmpty())
            return;

        EXPECT_EQ (soundFiles().size(), known.size());
        ASSERT_TRUE (openFixtureSound (run)) << run.logTail();

        for (int attempt = 0; attempt < 3 && ! rackIn (keptFile()).firstLayerMuted; ++attempt)
        {
            muteFirstLayer (run);

            for (int i = 0; i < 200 && ! rackIn (keptFile()).firstLayerMuted; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }

        ASSERT_TRUE (rackIn (keptFile()).firstLayerMuted) << "the mute never reached the kept rack" << run.logTail();

        ASSERT_TRUE (closeWindow (run.window));
        ASSERT_EQ (run.waitForExit (std::chrono::seconds (20)), std::optional<int> (0)) << run.logTail();
        EXPECT_FALSE (keptFile().exists()) << "a normal quit left the kept rack behind";
    }

    {
        SCOPED_TRACE ("after a normal quit");
        ApplicationRun run (home);

        if (startOrSkip (run).isEmpty())
            return;

        previous = Kill { 10.0, false };
        checkRecovered ("after a normal quit");
        run.kill (SIGKILL);
    }
}
