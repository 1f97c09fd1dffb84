#pragma once

#include <QStringView>

// The emoji sequences of Unicode's emoji data, as the build took them from
// emoji-test.txt: every listed sequence, whether fully, minimally or not
// qualified, and the components (skin tones, hair styles).
namespace EmojiData {

// True when `text` is exactly one of the sequences (no more, no less).
bool isEmojiSequence(QStringView text);

// False when no sequence holds the code unit `unit`; told apart only below
// U+2000 (letters of most scripts), true from there on.
bool mayOccurInSequence(char16_t unit);

// How many sequences the table holds.
qsizetype sequenceCount();

} // namespace EmojiData
