/*
 * Lets the owner refill the list just before the popup opens.
 */
#include "editor/SoundMenu.h"

void SoundMenu::showPopup()
{
    if (beforePopup)
        beforePopup();

    juce::ComboBox::showPopup();
}
