// Text offsets and lengths as each toolkit counts them over AT-SPI, and their conversion to
// the UTF-16 code units the core counts in.
//
// AT-SPI carries text as UTF-8, but offsets and lengths are in the application's own unit:
// GTK (3 and 4) counts code points, Qt counts UTF-16 code units, and an application that draws
// its own text under GTK (LibreOffice, which says "gtk") counts UTF-16 units too. Which of the
// two such an application counts is therefore measured, on every text read: the text against
// the length it was asked for or said it had. InsertText's length argument is UTF-8 bytes for
// every application that says "gtk" and UTF-16 units for Qt. A toolkit whose units are not
// known here gets no text reads or writes at all: a wrong guess would misplace a caret or cut
// an insert short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace caretsafe::linux_desktop {

enum class TextUnits {
  kCodePoints,  // GTK's own widgets, Chromium
  kUtf16,       // Qt, LibreOffice
  // Firefox: UTF-16 units, and its text has one character per unit: each character above
  // U+FFFF is followed by a U+FEFF standing for its second unit.
  kUtf16Filled,
  // An application that says "gtk": code points or UTF-16 units, known only from a text it
  // answered (unitsOfText). Offsets are never converted in these units, only in the measured.
  kCodePointsOrUtf16,
};

// The units of the toolkit with this name (as an application reports it, in any letter case);
// nothing for a toolkit not known here.
std::optional<TextUnits> toolkitUnits(std::string_view toolkitName);

// Whether an EditableText write reaches the toolkit's fields. Firefox's answers success and
// changes nothing (measured: InsertText and SetTextContents both), so its fields take keys only.
bool toolkitWriteTakes(std::string_view toolkitName);

// The field's text from the text the toolkit answered: Firefox's filler after each character
// above U+FFFF is dropped; any other toolkit's text is the field's text.
std::string fieldText(TextUnits units, std::string_view utf8);

// Whether the toolkit is a browser engine's (Chromium, Gecko): its page's editable elements and
// inputs with suggestions come as sections and combo boxes.
bool webToolkit(std::string_view toolkitName);

// Whether the toolkit is Chromium's (Chromium, its browsers and every Electron application).
bool toolkitIsChromium(std::string_view toolkitName);

// Whether the toolkit may show its focus in the browser's own window (the address bar), or on
// the page's document, for a while after a field in the page has taken it: Gecko, measured right
// after Firefox started, and Chromium, whose document stayed focused for up to 0.3 s after
// its field had the focus (3 first captures of 10 on a loaded machine).
bool toolkitShowsPageFocusLate(std::string_view toolkitName);

// Whether a key carrying a character above U+FFFF reaches a field of this toolkit that takes
// typed keys only (one with no EditableText write) whole. Qt's own widgets are written, never
// typed; a Qt field typed into is an application's own widget that takes each key's text its own
// way, and KDE's text editor component drops every UTF-16 unit that is not printable by itself,
// so both halves of such a character (measured: "Zé😀𝄞x" typed arrived as "Zéx", with xdotool
// as with caretsafe). Chromium's depends on the display server (see the display's
// `chromiumTakesAstralKeys`).
bool toolkitTypesAstral(std::string_view toolkitName);

// Whether the toolkit builds its accessibles only once a client reads them (Chromium, and so
// every Electron application: until then its page shows no accessible at all).
bool toolkitBuildsTreeOnDemand(std::string_view toolkitName);

// The length of well-formed UTF-8 text, as the toolkit answered it, in the toolkit's units
// (code points for kCodePointsOrUtf16, which has no length of its own).
std::size_t unitCount(TextUnits units, std::string_view utf8);

// The units in which the text the application answered is `length` long: `units` themselves,
// or for kCodePointsOrUtf16 whichever of the two fits (code points where both do, which is
// when the text has nothing above U+FFFF and the two agree); nothing when none fits, so that
// the text is not the one asked for (it changed between the two requests, or it was cut).
std::optional<TextUnits> unitsOfText(TextUnits units, std::string_view utf8, std::int64_t length);

// The UTF-16 offset that the toolkit's offset `offset` stands for in the UTF-8 text, which
// must reach at least that far; nothing when it does not, or when the offset is negative.
std::optional<std::int64_t> utf16Offset(TextUnits units, std::string_view utf8,
                                        std::int64_t offset);

// InsertText's length argument for a text: its UTF-8 bytes for what says "gtk" (GTK's
// widgets and LibreOffice alike convert that many bytes), its UTF-16 units for Qt.
std::int64_t insertLength(TextUnits units, std::string_view utf8, std::u16string_view utf16);

}  // namespace caretsafe::linux_desktop
