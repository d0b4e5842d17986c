/*
 * Tests the plug-in preview capture: `useful` judges whether a picture has enough brightness
 * spread, `fromXImage` turns a picture read from the X server into a JUCE image no wider than 600,
 * and `capturePluginPreview` is checked both on editors that were never shown, which get JUCE's
 * own rendering, and on editors shown in a NativePluginWindow on a real display. The windowed
 * tests share one fixture whose ScreenSlot serialises access to the screen; each test shows the
 * editor, waits for it to come on screen, captures, and leaves TearDown to detach the editor
 * before the window goes. Windows opened on a second X connection behave like a plug-in's own
 * native interface, which JUCE cannot paint, and one of them also drops its Expose events on
 * purpose.
 */
#include "editor/NativePluginWindow.h"
#include "editor/PluginPreview.h"
#include "PluginPreviewTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <vector>

using namespace previewtest;

namespace
{
    // Builds a picture with no spread at all: the image is made without clearing and then filled
    // with one grey level, so every pixel is the same.
    juce::Image greyImage (int width, int height, juce::uint8 level)
    {
        juce::Image image (juce::Image::RGB, width, height, false);
        image.clear (image.getBounds(), juce::Colour (level, level, level));
        return image;
    }

    //==========================================================================
    struct UsefulCase
    {
        const char* name;
        juce::Image image;
        bool expected;
    };

    TEST (PluginPreviewUseful, JudgesBrightnessSpreadOverTheSampledGrid)
    {
        // A grey level v has a perceived brightness of v / 255, so a sample
        // 7 levels apart spreads by 0.0275 and 8 levels apart by 0.0314.
        // (150, 110) is the last sample of a 160 x 120 image, (0, 0) the first.
        auto oneSampleApart = [] (juce::uint8 base, juce::uint8 other, juce::Point<int> at = { 150, 110 }) {
            // The base image is uniform, so only the pixel at `at` can raise the spread; with base
            // 100 and other 108 the spread is (108 - 100) / 255 = 0.0314, just over the 0.03
            // limit.
            auto image = greyImage (160, 120, base);
            image.setPixelAt (at.x, at.y, juce::Colour (other, other, other));
            return image;
        };

        // A pixel between the sampled rows and columns is not looked at.
        auto offGrid = greyImage (160, 120, 100);
        // White on grey 100 would be more than enough spread if it were sampled, so the expected
        // `false` shows that the sampler skips this pixel.
        offGrid.setPixelAt (5, 5, juce::Colours::white);

        // The cases cover an invalid image, uniform images at both extremes, a 1 x 1 image, and
        // the limit approached from each side and in each direction.
        const std::vector<UsefulCase> cases {
            { "invalid", juce::Image(), false },
            { "uniform black", greyImage (64, 48, 0), false },
            { "uniform white", greyImage (64, 48, 255), false },
            { "one pixel", greyImage (1, 1, 128), false },
            { "spread just under 0.03", oneSampleApart (100, 107), false },
            { "spread just over 0.03", oneSampleApart (100, 108), true },
            { "darker sample just over 0.03", oneSampleApart (100, 92), true },
            { "difference off the grid", offGrid, false },
            { "first sample differs", oneSampleApart (30, 200, { 0, 0 }), true },
        };

        for (const auto& c : cases)
            EXPECT_EQ (useful (c.image), c.expected) << c.name;
    }

    //==========================================================================
    // A picture as the X server returns it, built by hand so that sizes and
    // pixel layouts can be chosen freely.
    struct FakeXPicture
    {
        // The buffer has no row padding, which matches `bytes_per_line` below; for 1200 x 400 at
        // 32 bits it is 1,920,000 zeroed bytes.
        FakeXPicture (int width, int height, int bitsPerPixel, unsigned long red, unsigned long green, unsigned long blue)
            : data ((size_t) (width * height * bitsPerPixel / 8), 0)
        {
            picture.width = width;
            picture.height = height;
            // A packed ZPixmap in LSBFirst order, so XPutPixel stores each pixel little-endian and
            // the masks pick out the channels.
            picture.format = ZPixmap;
            picture.data = data.data();
            picture.byte_order = LSBFirst;
            picture.bitmap_unit = bitsPerPixel;
            picture.bitmap_bit_order = LSBFirst;
            picture.bitmap_pad = bitsPerPixel;
            // Only the two layouts the cases use are modelled: 32 bits per pixel with depth 24,
            // and anything else as depth 16.
            picture.depth = bitsPerPixel == 32 ? 24 : 16;
            picture.bytes_per_line = width * bitsPerPixel / 8;
            picture.bits_per_pixel = bitsPerPixel;
            picture.red_mask = red;
            picture.green_mask = green;
            picture.blue_mask = blue;
            // XInitImage sets the image's function pointers, which XPutPixel in `fill` calls
            // through, so it must come after every field has been set.
            XInitImage (&picture);
        }

        // Writes through XPutPixel so that byte order and masks are applied the way Xlib applies
        // them; the area is not clipped and must lie inside the picture.
        void fill (juce::Rectangle<int> area, unsigned long pixel)
        {
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                    XPutPixel (&picture, x, y, pixel);
        }

        // `picture.data` points into this vector, so the object is used where it is built; a
        // copy's picture would still point at this buffer.
        std::vector<char> data;
        // Zero-initialised so that the fields never set here, such as `xoffset`, are 0 before
        // XInitImage.
        XImage picture {};
    };

    // Pixels are raw values in the layout given by the masks; `left` and `right` are the ARGB
    // colours expected after conversion.
    struct ConversionCase
    {
        const char* name;
        int width, height, bitsPerPixel;
        unsigned long redMask, greenMask, blueMask;
        unsigned long leftPixel, rightPixel;
        juce::Colour left, right;
        int expectedWidth, expectedHeight;
    };

    TEST (PluginPreviewFromXImage, ConvertsColoursAndLimitsTheWidthTo600)
    {
        // Worked numbers: 900 x 200 gives 600 x (200 * 600 / 900 = 133.3), rounded to 133. With
        // red mask 0xff, the pixel 0x2020e0 has red e0 and blue 20, which is 0xffe02020. In 5-6-5,
        // 0xf800 is red 31 of 31 and becomes 255, and 0x07ff is full green and blue, which is
        // 0xff00ffff.
        const std::vector<ConversionCase> cases {
            { "wide 24-bit is scaled to 600 keeping proportions", 1200, 400, 32, 0xff0000, 0xff00, 0xff,
              0xe02020, 0x2040e0, juce::Colour (0xffe02020), juce::Colour (0xff2040e0), 600, 200 },
            { "height rounds to nearest", 900, 200, 32, 0xff0000, 0xff00, 0xff,
              0xe02020, 0x2040e0, juce::Colour (0xffe02020), juce::Colour (0xff2040e0), 600, 133 },
            { "601 wide loses one column", 601, 100, 32, 0xff0000, 0xff00, 0xff,
              0xe02020, 0x2040e0, juce::Colour (0xffe02020), juce::Colour (0xff2040e0), 600, 100 },
            { "narrower keeps its size", 300, 100, 32, 0xff0000, 0xff00, 0xff,
              0xe02020, 0x2040e0, juce::Colour (0xffe02020), juce::Colour (0xff2040e0), 300, 100 },
            { "exactly 600 keeps its size", 600, 50, 32, 0xff0000, 0xff00, 0xff,
              0x000000, 0xffffff, juce::Colours::black, juce::Colours::white, 600, 50 },
            { "blue-first masks", 200, 100, 32, 0xff, 0xff00, 0xff0000,
              0x2020e0, 0xe04020, juce::Colour (0xffe02020), juce::Colour (0xff2040e0), 200, 100 },
            { "16-bit 5-6-5 stretches to full range", 200, 100, 16, 0xf800, 0x07e0, 0x001f,
              0xf800, 0x07ff, juce::Colour (0xffff0000), juce::Colour (0xff00ffff), 200, 100 },
        };

        for (const auto& c : cases)
        {
            FakeXPicture source (c.width, c.height, c.bitsPerPixel, c.redMask, c.greenMask, c.blueMask);
            source.fill ({ 0, 0, c.width / 2, c.height }, c.leftPixel);
            // The right half starts at width / 2 and takes the rest, so an odd width is covered
            // whole: 601 splits into 300 + 301.
            source.fill ({ c.width / 2, 0, c.width - c.width / 2, c.height }, c.rightPixel);

            const auto image = fromXImage (&source.picture);

            ASSERT_TRUE (image.isValid()) << c.name;
            EXPECT_EQ (image.getWidth(), c.expectedWidth) << c.name;
            EXPECT_EQ (image.getHeight(), c.expectedHeight) << c.name;
            // Samples at one eighth and seven eighths across, far from the middle where scaling
            // may blend the two halves.
            EXPECT_EQ (image.getPixelAt (image.getWidth() / 8, image.getHeight() / 2), c.left) << c.name;
            EXPECT_EQ (image.getPixelAt (image.getWidth() * 7 / 8, image.getHeight() / 2), c.right) << c.name;
        }
    }

    TEST (PluginPreviewFromXImage, GivesAnInvalidImageForNothingOrAPalette)
    {
        EXPECT_FALSE (fromXImage (nullptr).isValid());

        // All masks zero, as a palette-based picture has; there is no channel layout to read, and
        // the expected result is an invalid image.
        FakeXPicture palette (40, 30, 32, 0, 0, 0);
        palette.fill ({ 0, 0, 40, 30 }, 7);
        EXPECT_FALSE (fromXImage (&palette.picture).isValid());
    }

    //==========================================================================
    // Without a window the editor is rendered by JUCE, at most 600 pixels wide.
    struct FallbackCase
    {
        const char* name;
        int width, height;
        bool painted;
        int expectedWidth, expectedHeight;
    };

    TEST (PluginPreviewCapture, EditorWithoutWindowGetsItsSnapshotExactlyOnceAfterReturning)
    {
        // 1200 x 300 scales to 600 x (300 * 600 / 1200) = 150. A uniform dark grey editor and a 0
        // x 0 editor both give invalid pictures.
        const std::vector<FallbackCase> cases {
            { "narrow editor keeps its size", 400, 300, true, 400, 300 },
            { "wide editor is scaled to 600", 1200, 300, true, 600, 150 },
            { "just wider than 600", 601, 100, true, 600, 100 },
            { "blank editor gives an invalid picture", 400, 300, false, 0, 0 },
            { "empty editor gives an invalid picture", 0, 0, true, 0, 0 },
        };

        PaintedProcessor processor;

        for (const auto& c : cases)
        {
            // Wrapping the function `paintHalves` in std::function gives both branches of the
            // conditional the same type.
            PaintedEditor editor (processor, c.width, c.height,
                                  c.painted ? std::function<void (juce::Graphics&, juce::Rectangle<int>)> (paintHalves)
                                            : paintUniform (juce::Colours::darkgrey));
            // Without a peer the editor is not on screen, so the capture can only use JUCE's
            // rendering.
            ASSERT_EQ (editor.getPeer(), nullptr) << c.name;

            const auto result = capture (editor);

            EXPECT_EQ (result.calls, 1) << c.name;
            EXPECT_FALSE (result.calledBeforeReturn) << c.name;
            EXPECT_TRUE (deliverable (result.picture)) << c.name;
            EXPECT_EQ (result.picture.getWidth(), c.expectedWidth) << c.name;
            EXPECT_EQ (result.picture.getHeight(), c.expectedHeight) << c.name;
        }
    }

    //==========================================================================
    // An editor shown in its window, as the tile shows it.
    class PluginPreviewWindowed : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! hasDisplay())
                GTEST_SKIP() << "no X display (run under scripts/headless.sh)";
        }

        // The window does not own the editor (`setContentNonOwned`) and is sized to fit it;
        // TearDown detaches the editor again before the window is destroyed.
        void show (juce::AudioProcessorEditor& editor)
        {
            window = std::make_unique<NativePluginWindow> ("Preview test");
            window->setContentNonOwned (&editor, true);
            window->setTopLeftPosition (ScreenSlot::topLeftFor (editor.getWidth(), editor.getHeight()));
            window->setVisible (true);
            // Raised without taking keyboard focus.
            window->toFront (false);
            waitUntilDrawn (editor);
        }

        // Waits until the editor is showing and at least 300 ms have passed, for about 3 s at
        // most; it never fails by itself, so a window that never appears shows up in the later
        // capture.
        void waitUntilDrawn (juce::AudioProcessorEditor& editor)
        {
            for (int waited = 0; waited < 3000; waited += 50)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

                if (editor.isShowing() && waited >= 300)
                    break;
            }
        }

        // Detaching first keeps the window from touching the editor, which it does not own, while
        // the window is being destroyed.
        void TearDown() override
        {
            if (window != nullptr)
                window->clearContentComponent();

            window = nullptr;
        }

        // Declared first so that the screen lock is taken before the window exists and released
        // only after the window is gone, since members are destroyed in reverse order.
        ScreenSlot screen;
        PaintedProcessor processor;
        std::unique_ptr<NativePluginWindow> window;
    };

    // A 400 x 200 editor, red on its left half and blue on its right; the window picture should be
    // exactly the editor's area, at full size.
    TEST_F (PluginPreviewWindowed, PictureIsTheEditorAreaOfTheWindowTheRightWayRound)
    {
        PaintedEditor editor (processor, 400, 200, paintHalves);
        show (editor);

        const auto result = captureUntilValid (editor);

        EXPECT_EQ (result.calls, 1);
        EXPECT_FALSE (result.calledBeforeReturn);
        ASSERT_TRUE (result.picture.isValid());
        EXPECT_EQ (result.picture.getWidth(), 400);
        EXPECT_EQ (result.picture.getHeight(), 200);

        // Both corners belong to the editor: nothing of a frame or title bar.
        for (auto [x, y, colour] : { std::tuple { 1, 1, 0xffe02020u }, std::tuple { 398, 198, 0xff2040e0u } })
            EXPECT_EQ (result.picture.getPixelAt (x, y), juce::Colour (colour)) << x << "," << y;
    }

    TEST_F (PluginPreviewWindowed, WideWindowPictureIsScaledToExactly600)
    {
        // 750 x 150 scales to 600 x (150 * 600 / 750) = 120.
        PaintedEditor editor (processor, 750, 150, paintHalves);
        show (editor);

        const auto result = captureUntilValid (editor);

        EXPECT_EQ (result.calls, 1);
        ASSERT_TRUE (result.picture.isValid());
        EXPECT_EQ (result.picture.getWidth(), 600);
        EXPECT_EQ (result.picture.getHeight(), 120);
        EXPECT_TRUE (deliverable (result.picture));
    }

    TEST_F (PluginPreviewWindowed, HiddenWindowFallsBackToTheSnapshot)
    {
        PaintedEditor editor (processor, 300, 100, paintHalves);
        show (editor);
        // A hidden window gives no window picture, so the capture falls back to JUCE's rendering;
        // (10, 50) lies in the red left half.
        window->setVisible (false);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

        const auto result = capture (editor);

        EXPECT_EQ (result.calls, 1);
        ASSERT_TRUE (result.picture.isValid());
        EXPECT_EQ (result.picture.getWidth(), 300);
        EXPECT_EQ (result.picture.getPixelAt (10, 50), juce::Colour (0xffe02020));
    }

    // A window of another X client, on a connection of its own: what a plug-in
    // with its own native interface looks like. JUCE cannot paint it.
    class ForeignWindow
    {
    public:
        /** Mapped at once inside `parent` when `mapNow`; otherwise left for an
            embedding component to map. */
        ForeignWindow (unsigned long parent, juce::Rectangle<int> area, unsigned long pixel, bool mapNow = true)
            : display (XOpenDisplay (nullptr))
        {
            // When the display cannot be opened, `isOpen` reports false and every other member is
            // left unused.
            if (display == nullptr)
                return;

            // A parent of 0 means a top-level window on the root.
            if (parent == 0)
                parent = DefaultRootWindow (display);

            // No border; the background pixel is what the server paints on each exposure, so the
            // window shows its colour without any drawing.
            window = XCreateSimpleWindow (display, (Window) parent, area.getX(), area.getY(),
                                          (unsigned int) area.getWidth(), (unsigned int) area.getHeight(), 0, 0, pixel);
            // Expose events for this window reach only this connection's queue, where
            // `waitForExpose` and `missExposes` look for them.
            XSelectInput (display, window, ExposureMask);

            if (mapNow)
                XMapWindow (display, window);

            // The sync makes the window exist on the server before its id is handed to an
            // embedding component or used as a parent.
            XSync (display, False);
        }

        ~ForeignWindow()
        {
            if (display == nullptr)
                return;

            XDestroyWindow (display, window);
            XCloseDisplay (display);
        }

        bool isOpen() const { return display != nullptr; }
        unsigned long id() const { return window; }

        /** Waits for the server's next Expose of the window. The first comes
            once the window is viewable and its background is painted, which
            under load can be well after the map request (the editor's own
            window may not be mapped yet). */
        bool waitForExpose (int timeoutMs = 10000)
        {
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            for (;;)
            {
                XEvent event;

                // Does not block: it takes the first matching event that is already queued, if
                // there is one.
                if (XCheckWindowEvent (display, window, ExposureMask, &event))
                    return true;

                const auto now = juce::Time::getMillisecondCounter();

                if (now >= end)
                    return false;

                // Sleeps until the connection has data or the deadline passes; the loop then reads
                // the queue again, so a wake-up for some other event simply loops.
                pollfd connection { ConnectionNumber (display), POLLIN, 0 };
                poll (&connection, 1, (int) (end - now));
            }
        }

        /** Drops every Expose received so far, unanswered: an interface that
            was not yet listening when they came. */
        void missExposes()
        {
            // The sync first brings every Expose the server has already sent into the queue, so
            // the loop below drains them all.
            XSync (display, False);
            XEvent event;

            while (XCheckWindowEvent (display, window, ExposureMask, &event))
            {
            }
        }

        bool isViewable() const
        {
            XWindowAttributes attributes {};
            // Only IsViewable counts: a window that is mapped under an unmapped parent reports
            // IsUnviewable.
            return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
        }

        void paintLeftHalf (unsigned long pixel)
        {
            XWindowAttributes attributes {};
            XGetWindowAttributes (display, window, &attributes);
            auto gc = XCreateGC (display, window, 0, nullptr);
            XSetForeground (display, gc, pixel);
            // Fills the left half only, so the right half keeps the black background and the
            // picture still has spread.
            XFillRectangle (display, window, gc, 0, 0, (unsigned int) attributes.width / 2, (unsigned int) attributes.height);
            XFreeGC (display, gc);
            // Pushes the drawing to the server before the next capture reads the screen.
            XSync (display, False);
        }

    private:
        Display* display = nullptr;
        Window window = 0;
    };

    TEST_F (PluginPreviewWindowed, ForeignNativeWindowIsInThePictureThoughTheSnapshotIsBlank)
    {
        // The editor itself is one uniform grey, so its JUCE snapshot is blank and only the
        // foreign window gives the picture any spread.
        PaintedEditor editor (processor, 320, 160, paintUniform (juce::Colour (0xff303030)));
        show (editor);

        // The window is a child of the editor's native window and covers its left 160 of 320
        // pixels, so (40, 80) should be yellow.
        ForeignWindow plugInView ((unsigned long) editor.getPeer()->getNativeHandle(), { 0, 0, 160, 160 }, 0xf0c020);
        ASSERT_TRUE (plugInView.isOpen());
        ASSERT_TRUE (plugInView.waitForExpose()) << "the foreign window never came on screen";
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

        EXPECT_FALSE (useful (editor.createComponentSnapshot (editor.getLocalBounds())));

        // Waits until the editor's own grey at (280, 80), outside the foreign window, has reached
        // the screen as well.
        const auto result = captureUntilValid (editor, 10000, [] (const juce::Image& picture) {
            return picture.getPixelAt (280, 80) == juce::Colour (0xff303030);
        });

        EXPECT_EQ (result.calls, 1);
        ASSERT_TRUE (result.picture.isValid());
        EXPECT_TRUE (deliverable (result.picture));
        EXPECT_EQ (result.picture.getPixelAt (40, 80), juce::Colour (0xfff0c020));
        EXPECT_EQ (result.picture.getPixelAt (280, 80), juce::Colour (0xff303030));
    }

    // An embedded interface that draws only when the server says its window
    // was exposed, and that missed the Expose sent when it was mapped, as some
    // OpenGL interfaces do when they start slowly. Without another Expose it
    // stays black for good.
    TEST_F (PluginPreviewWindowed, EmbeddedInterfaceThatMissedItsExposeIsAskedToDraw)
    {
        // Left unmapped for the XEmbedComponent to map; its black background makes the editor's
        // area look blank until something is drawn.
        ForeignWindow view (0, { 0, 0, 240, 160 }, 0x000000, false);
        ASSERT_TRUE (view.isOpen());

        PaintedEditor editor (processor, 240, 160, paintUniform (juce::Colour (0xff303030)));
        juce::XEmbedComponent embedded (view.id(), false);
        embedded.setBounds (editor.getLocalBounds());
        editor.addAndMakeVisible (embedded);
        show (editor);

        for (int waited = 0; waited < 10000 && ! view.isViewable(); waited += 50)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        ASSERT_TRUE (view.isViewable()) << "the embedded window never came on screen";
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
        // After the Exposes are dropped, the window behaves like an interface that never heard it
        // was exposed.
        view.missExposes();

        // The embedded window is still all black, so this first capture gives no picture; it is
        // expected to make the server send a new Expose.
        const auto blank = capture (editor);
        EXPECT_EQ (blank.calls, 1);
        EXPECT_FALSE (blank.picture.isValid()) << "the interface has drawn nothing yet";

        ASSERT_TRUE (view.waitForExpose()) << "the blank interface was not asked to draw";
        // Drawing only after that Expose arrives is how such an interface behaves.
        view.paintLeftHalf (0xf0c020);

        const auto drawn = captureUntilValid (editor, 10000);
        ASSERT_TRUE (drawn.picture.isValid());
        EXPECT_TRUE (deliverable (drawn.picture));
        EXPECT_EQ (drawn.picture.getPixelAt (40, 80), juce::Colour (0xfff0c020));
    }

    TEST_F (PluginPreviewWindowed, BlankEditorInWindowGivesAnInvalidPicture)
    {
        // Uniform white has no spread, so even a real window picture is not delivered.
        PaintedEditor editor (processor, 300, 200, paintUniform (juce::Colours::white));
        show (editor);

        const auto result = capture (editor);

        EXPECT_EQ (result.calls, 1);
        EXPECT_FALSE (result.calledBeforeReturn);
        EXPECT_FALSE (result.picture.isValid());
    }

    TEST_F (PluginPreviewWindowed, WindowPartlyOffScreenGivesTheVisiblePart)
    {
        PaintedEditor editor (processor, 400, 200, paintHalves);
        show (editor);

        // Asking the server for pixels off the screen is an error that must
        // not end the process; the part on screen is still a picture.
        window->setTopLeftPosition (-200, 100);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);

        const auto result = capture (editor);

        EXPECT_EQ (result.calls, 1);
        EXPECT_TRUE (deliverable (result.picture));
        ASSERT_TRUE (result.picture.isValid());
        EXPECT_LE (result.picture.getWidth(), 400);
    }

    // A window of another application over the editor: its pixels must not
    // become the plug-in's preview. JUCE's own rendering is used instead.
    TEST_F (PluginPreviewWindowed, CoveredEditorIsNotTakenFromTheScreen)
    {
        PaintedEditor editor (processor, 400, 200, paintHalves);
        show (editor);

        const auto editorOnScreen = editor.getScreenBounds();
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);

        XSetWindowAttributes attributes {};
        // Override-redirect keeps the window manager from placing or decorating the cover, so it
        // lands exactly 20 pixels inside the editor and covers editor pixels 20 to 119 both ways.
        attributes.override_redirect = True;
        attributes.background_pixel = 0x20c040;
        const auto cover = XCreateWindow (display, DefaultRootWindow (display),
                                          editorOnScreen.getX() + 20, editorOnScreen.getY() + 20, 100, 100, 0,
                                          CopyFromParent, InputOutput, nullptr,
                                          CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised (display, cover);
        XSync (display, False);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

        const auto result = capture (editor);

        // Cleaned up before the assertions, because a failing ASSERT returns early and would leave
        // the cover on screen.
        XDestroyWindow (display, cover);
        XCloseDisplay (display);

        EXPECT_EQ (result.calls, 1);
        ASSERT_TRUE (result.picture.isValid());
        // (60, 60) is under the green cover, so red there proves the picture came from JUCE's
        // rendering and not from the screen.
        EXPECT_EQ (result.picture.getPixelAt (60, 60), juce::Colour (0xffe02020));
    }
}
