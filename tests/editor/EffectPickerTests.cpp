// The effect picker: what a search shows, how a pick is made, and its layout.

#include "editor/EffectPicker.h"

#include "EditorTestSupport.h"

using editortest::argb;

namespace
{
    // Only the name and manufacturer are set; every other field, the identifier included, keeps
    // its default.
    juce::PluginDescription entry (const juce::String& name, const juce::String& maker)
    {
        juce::PluginDescription d;
        d.name = name;
        d.manufacturerName = maker;
        return d;
    }

    // Expected rows below are indices into this vector, so its order matters. Entries 0 and 1
    // differ only by manufacturer, entry 3 carries a quoted phrase in its name, and entry 4 has an
    // empty manufacturer, so only its name can match.
    const std::vector<juce::PluginDescription> catalogue {
        entry ("Big Synth", "Acme Audio"),
        entry ("Big Synth", "Other Co"),
        entry ("Pad", "Co"),
        entry ("Say \"big synth\" now", "Quoting Works"),
        entry ("Registry Only", ""),
    };

    // The text is set without notification, so filter() has to be called by hand; the result is
    // the catalogue indices of the shown rows, in order.
    std::vector<int> shownFor (const juce::String& text)
    {
        EffectPicker picker (catalogue, [] (juce::PluginDescription) {});
        picker.search.setText (text, false);
        picker.filter();
        return picker.visible;
    }
}

TEST (EffectPicker, SearchShowsEntriesWithEveryWord)
{
    struct Row
    {
        const char* text;
        std::vector<int> shown;
    };
    // Each search and the catalogue indices it should show. A blank or all-space search shows
    // everything, and case and word order do not matter. In "\"big synth" the first word is
    // `"big`, quote included, which only entry 3 contains.
    const std::vector<Row> rows {
        { "", { 0, 1, 2, 3, 4 } },
        { "   ", { 0, 1, 2, 3, 4 } },
        { "big acme", { 0 } },
        { "ACME big", { 0 } },
        { "big     acme", { 0 } },
        { "big", { 0, 1, 3 } },
        { "\"big synth\"", { 3 } }, // the quotes stay part of the word
        { "\"big synth", { 3 } },
        { "pad co", { 2 } },
        { "co", { 1, 2 } },
        { "nothing here", {} },
        { "only", { 4 } },
    };

    // The search text goes into the failure message so a failing row can be told apart.
    for (const auto& row : rows)
        EXPECT_EQ (shownFor (row.text), row.shown) << "search '" << row.text << "'";
}

TEST (EffectPicker, TypingRefiltersAndReturnPicksTheFirstShownRow)
{
    std::vector<juce::String> picked;
    // The manufacturer is recorded because entries 0 and 1 share a name.
    EffectPicker picker (catalogue, [&] (juce::PluginDescription d) { picked.push_back (d.manufacturerName); });

    // A new picker shows all five rows and selects the first.
    EXPECT_EQ (picker.list.getSelectedRow(), 0);
    EXPECT_EQ (picker.getNumRows(), 5);

    // The text editor reports changes through the message loop.
    picker.search.setText ("co", true);
    // Pumping lets the queued change notification reach the picker before the shown rows are
    // checked.
    editortest::pump (100);
    EXPECT_EQ (picker.visible, (std::vector<int> { 1, 2 }));
    // The selection is a position among the shown rows: row 0 is now catalogue entry 1.
    EXPECT_EQ (picker.list.getSelectedRow(), 0);

    // Return in the search box picks the first shown row, catalogue entry 1, "Other Co".
    picker.search.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    editortest::pump (100);
    ASSERT_EQ (picked.size(), 1u);
    EXPECT_EQ (picked[0], "Other Co");

    // The list's own return key and double-click pick the selected row.
    picker.list.selectRow (1);
    // Row 1 of the shown rows is catalogue entry 2, "Co".
    picker.returnKeyPressed (1);
    // A click count of 2 (the second-to-last argument) makes this a double-click, with the picker
    // as both event and originating component.
    const juce::MouseEvent doubleClick (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f,
                                        0.0f, 0.0f, 0.0f, 0.0f, &picker, &picker, juce::Time(), {}, juce::Time(), 2, false);
    picker.listBoxItemDoubleClicked (1, doubleClick);
    // Picks accumulate in order: one from the search box, then one each from the list's return key
    // and double-click.
    EXPECT_EQ (picked, (std::vector<juce::String> { "Other Co", "Co", "Co" }));
}

TEST (EffectPicker, EmptyListDisablesLoadAndPicksNothing)
{
    int picks = 0;

    // An empty catalogue shows nothing, so load is disabled and neither accept nor the return key
    // calls back.
    EffectPicker empty ({}, [&] (juce::PluginDescription) { ++picks; });
    EXPECT_FALSE (empty.loadButton.isEnabled());
    empty.accept();
    empty.returnKeyPressed (0);
    EXPECT_EQ (picks, 0);

    EffectPicker picker (catalogue, [&] (juce::PluginDescription) { ++picks; });
    EXPECT_TRUE (picker.loadButton.isEnabled());
    // A search that matches nothing behaves like an empty catalogue.
    picker.search.setText ("zzz", false);
    picker.filter();
    EXPECT_FALSE (picker.loadButton.isEnabled());
    picker.accept();
    EXPECT_EQ (picks, 0);

    picker.search.setText ("", false);
    picker.filter();
    EXPECT_TRUE (picker.loadButton.isEnabled());
    // The click is delivered through the message loop, hence the pump before counting.
    picker.loadButton.triggerClick();
    editortest::pump (50);
    EXPECT_EQ (picks, 1);
}

TEST (EffectPicker, NewListKeepsTheSearchAndAStillShownSelection)
{
    // Entries get identifiers here so that the same plug-in can be recognised in a later list.
    const auto item = [] (const char* name, const char* identifier) {
        auto d = entry (name, "Maker");
        d.fileOrIdentifier = identifier;
        return d;
    };

    const std::vector<juce::PluginDescription> before { item ("Big Pad", "pad"), item ("Big Synth", "synth"), item ("Small Synth", "small") };

    struct Row
    {
        const char* name;
        std::vector<juce::PluginDescription> before, after;
        std::vector<int> shown;
        int selected;
    };

    // Each row searches "big" and selects shown row 1 (Big Synth), then swaps the list. In the
    // first, Big Synth is catalogue index 3, the third shown row, so selection 2. If it is gone
    // the selection falls back to row 0. With nothing shown it is -1. Starting empty, selectRow
    // (1) selects nothing, and the arriving list selects row 0.
    const std::vector<Row> rows {
        { "selected entry still there, further down", before, { item ("Big Bass", "bass"), item ("Big Pad", "pad"), item ("Small Synth", "small"), item ("Big Synth", "synth") }, { 0, 1, 3 }, 2 },
        { "selected entry gone", before, { item ("Big Bass", "bass"), item ("Big Pad", "pad") }, { 0, 1 }, 0 },
        { "nothing matches", before, { item ("Small Synth", "small") }, {}, -1 },
        { "first list arrives", {}, before, { 0, 1 }, 0 },
    };

    for (const auto& row : rows)
    {
        EffectPicker picker (row.before, [] (juce::PluginDescription) {});
        picker.search.setText ("big", false);
        picker.filter();
        picker.list.selectRow (1);
        // setItems replaces the catalogue but keeps the typed search and refilters with it.
        picker.setItems (row.after);

        EXPECT_EQ (picker.search.getText(), "big") << row.name;
        EXPECT_EQ (picker.items.size(), row.after.size()) << row.name;
        EXPECT_EQ (picker.visible, row.shown) << row.name;
        EXPECT_EQ (picker.list.getSelectedRow(), row.selected) << row.name;
        // Load is enabled exactly when at least one row is shown.
        EXPECT_EQ (picker.loadButton.isEnabled(), ! row.shown.empty()) << row.name;
    }
}

TEST (EffectPicker, AcceptClosesTheEnclosingCallOutBox)
{
    juce::String picked;
    juce::Component host;
    host.setSize (800, 800);

    // A raw pointer, because the call-out box takes ownership of the picker.
    auto* picker = new EffectPicker (catalogue, [&] (juce::PluginDescription d) { picked = d.name; });
    // The SafePointer goes null once the box is deleted, which is how the close is observed.
    juce::Component::SafePointer<juce::CallOutBox> box (
        &juce::CallOutBox::launchAsynchronously (std::unique_ptr<juce::Component> (picker), { 300, 300, 40, 20 }, &host));

    // With no search typed, accept picks row 0, "Big Synth".
    picker->accept();
    editortest::pump (200);

    EXPECT_EQ (picked, "Big Synth");
    EXPECT_EQ (box.getComponent(), nullptr);
}

TEST (EffectPicker, LayoutAt430By470)
{
    EffectPicker picker (catalogue, [] (juce::PluginDescription) {});
    EXPECT_EQ (picker.getWidth(), 430);
    EXPECT_EQ (picker.getHeight(), 470);
    // Every margin and gap is 12: the width is 430 − 2·12 = 406, the list starts at 41 + 12 = 53,
    // and the button at 413 + 12 = 425.
    EXPECT_EQ (picker.search.getBounds(), juce::Rectangle<int> (12, 12, 406, 29));
    EXPECT_EQ (picker.list.getBounds(), juce::Rectangle<int> (12, 53, 406, 360));
    EXPECT_EQ (picker.loadButton.getBounds(), juce::Rectangle<int> (12, 425, 406, 32));
    EXPECT_EQ (picker.list.getRowHeight(), 44);
    EXPECT_EQ (picker.list.getName(), "AU effects");
    EXPECT_EQ (picker.search.getTextToShowWhenEmpty(), "Search plug-in or manufacturer...");
}

TEST (EffectPicker, SelectedRowIsOrangeOthersLetTheListShow)
{
    EffectPicker picker (catalogue, [] (juce::PluginDescription) {});

    for (bool selected : { true, false })
    {
        // The image starts fully transparent, so any opaque pixel was painted by the row.
        juce::Image row (juce::Image::ARGB, 406, 44, true);
        {
            juce::Graphics g (row);
            picker.paintListBoxItem (0, g, 406, 44, selected);
        }

        // A selected row fills to its corners; an unselected one leaves them transparent, so the
        // list's own background shows through.
        if (selected)
        {
            EXPECT_EQ (argb (row, 2, 2), 0xfff58b37u);
            EXPECT_EQ (argb (row, 400, 40), 0xfff58b37u);
        }
        else
        {
            EXPECT_EQ (row.getPixelAt (2, 2).getAlpha(), 0);
            EXPECT_EQ (row.getPixelAt (400, 40).getAlpha(), 0);
        }
    }

    // A row outside the shown ones paints nothing.
    juce::Image none (juce::Image::ARGB, 406, 44, true);
    {
        juce::Graphics g (none);
        // Index 99 is past the shown rows, so nothing is painted even with selected true.
        picker.paintListBoxItem (99, g, 406, 44, true);
    }
    EXPECT_EQ (none.getPixelAt (2, 2).getAlpha(), 0);
}
