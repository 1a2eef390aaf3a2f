#pragma once

#include <QString>

class QLabel;
class QPushButton;

namespace tovra::app::design {

/// A new, unparented plain-text label whose object name is `kind` (the
/// style sheet's role: "muted", "badge", "sectionTitle", …). A badge is
/// centred, 24 high, at least 34 wide and as wide as its text.
QLabel* label(const QString& text, const QString& kind = {}, bool wrap = false);

/// Shows `value` in a read-out label and names it "{caption}: {value}" (just
/// the value when it already starts with the caption): an accessible name
/// replaces a label's text for assistive technology, so the value must be
/// in it.
void show_readout(QLabel* readout, const QString& caption, const QString& value);

/// A new, unparented push button, 40 high, with a pointing-hand cursor. Its
/// caption shows every "&" literally (no mnemonic); `symbol` names an icon,
/// drawn white on a primary button. The `primary` property is always set.
QPushButton* button(const QString& text, const QString& symbol = {}, bool primary = false);

}  // namespace tovra::app::design
