/*
 * A picker that keeps its own copy of a plug-in catalogue in items and, in visible, the indices of
 * the entries matching the search box, so list row r always shows items[visible[r]]. Typing
 * rebuilds visible through filter. Return in either the search box or the list, a double-click and
 * the button all go through accept, which hands the entry to onPick and dismisses an enclosing
 * call-out box. setItems swaps the catalogue in place and keeps the selected entry selected when
 * it is still shown.
 */
#include "editor/EffectPicker.h"

#include <algorithm>
#include <optional>

// The list is given this object as its model, so the destructor has to detach it. The closing
// filter call shows every entry, because an empty search yields no words, and selects the first
// row.
EffectPicker::EffectPicker (const std::vector<juce::PluginDescription>& catalogue,
                            std::function<void (juce::PluginDescription)> pick)
    : items (catalogue),
      list ("AU effects", this),
      loadButton ("LOAD PLUG-IN"),
      onPick (std::move (pick))
{
    addAndMakeVisible (search);
    addAndMakeVisible (list);
    addAndMakeVisible (loadButton);

    search.setTextToShowWhenEmpty ("Search plug-in or manufacturer...", juce::Colours::grey);
    search.onTextChange = [this] { filter(); };
    search.onReturnKey = [this] { accept(); };
    // 44 pixels holds the two lines that paintListBoxItem draws: the name at y 1 to 21 and the
    // manufacturer from y 21 down.
    list.setRowHeight (44);
    loadButton.onClick = [this] { accept(); };

    setSize (430, 470);
    filter();
}

EffectPicker::~EffectPicker()
{
    // The list refers back to this model; detach it before the model goes.
    list.setModel (nullptr);
}

void EffectPicker::filter()
{
    showMatches();

    if (! visible.empty())
        list.selectRow (0);

    loadButton.setEnabled (! visible.empty());
}

void EffectPicker::setItems (const std::vector<juce::PluginDescription>& catalogue)
{
    // The selection is kept as a description rather than a row number, because the same entry can
    // sit at another index in the new catalogue.
    const auto selectedRow = list.getSelectedRow (0);
    std::optional<juce::PluginDescription> selected;

    if (selectedRow >= 0 && selectedRow < (int) visible.size())
        selected = items[(size_t) visible[(size_t) selectedRow]];

    items = catalogue;
    showMatches();

    // When several shown entries count as duplicates of the old selection, the first one shown is
    // selected.
    const auto stillShown = std::find_if (visible.begin(), visible.end(), [&] (int index) {
        return selected.has_value() && items[(size_t) index].isDuplicateOf (*selected);
    });

    if (stillShown != visible.end())
        list.selectRow ((int) std::distance (visible.begin(), stillShown));
    else if (! visible.empty())
        list.selectRow (0);

    loadButton.setEnabled (! visible.empty());
}

void EffectPicker::showMatches()
{
    // Spaces split the search into words, and quotes keep a phrase together as one word. A word
    // may cross the joining space: "two echo" matches an entry named "Echo" by a manufacturer
    // called "Two".
    const auto words = juce::StringArray::fromTokens (search.getText().trim(), " ", "\"");

    visible.clear();

    for (size_t i = 0; i < items.size(); ++i)
    {
        const auto text = items[i].name + " " + items[i].manufacturerName;
        bool shown = true;

        for (const auto& word : words)
        {
            if (! text.containsIgnoreCase (word))
            {
                shown = false;
                break;
            }
        }

        if (shown)
            visible.push_back ((int) i);
    }

    // Makes the list ask getNumRows again and repaint for the rebuilt visible.
    list.updateContent();
}

void EffectPicker::accept()
{
    const int row = list.getSelectedRow (0);

    // With no row selected getSelectedRow gives -1, so nothing is picked and the box stays open.
    if (row < 0 || row >= (int) visible.size())
        return;

    const auto picked = items[(size_t) visible[(size_t) row]];

    if (onPick)
        onPick (picked);

    // Outside a call-out box the picker just stays where it is after picking.
    if (auto* box = findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();
}

int EffectPicker::getNumRows()
{
    return (int) visible.size();
}

void EffectPicker::paintListBoxItem (int rowNumber, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    // The list can ask for rows past the end, for example while it fills space under the last
    // entry; these are left unpainted.
    if (rowNumber < 0 || rowNumber >= (int) visible.size())
        return;

    const auto& item = items[(size_t) visible[(size_t) rowNumber]];

    if (rowIsSelected)
        g.fillAll (juce::Colour (0xfff58b37));

    g.setColour (rowIsSelected ? juce::Colours::black : juce::Colours::whitesmoke);
    g.setFont (juce::Font (14.0f));
    g.drawText (item.name, juce::Rectangle<int> (10, 1, width - 20, 20), juce::Justification::centredLeft, true);

    g.setColour (rowIsSelected ? juce::Colour (0xff42341f) : juce::Colours::silver);
    g.setFont (juce::Font (11.0f));
    g.drawText (item.manufacturerName, juce::Rectangle<int> (10, 21, width - 20, height - 21),
                juce::Justification::centredLeft, true);
}

void EffectPicker::listBoxItemDoubleClicked (int, const juce::MouseEvent&)
{
    accept();
}

void EffectPicker::returnKeyPressed (int)
{
    accept();
}

void EffectPicker::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    // At the default 430 by 470 size this gives a 406 by 360 list between the search box at the
    // top and the button 45 pixels above the bottom.
    search.setBounds (12, 12, w - 24, 29);
    list.setBounds (12, 53, w - 24, h - 110);
    loadButton.setBounds (12, h - 45, w - 24, 32);
}
