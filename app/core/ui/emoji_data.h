#pragma once

#include <QStringView>

// The emoji sequences of Unicode's emoji data, as the build took them from
// emoji-test.txt: every listed sequence, whether fully, minimally or not
// qualified, and the components (skin tones, hair styles).
namespace EmojiData {

// True when `text` is exactly one of the sequences (no more, no less).
bool isEmojiSequence(QStringView text);

// How many sequences the table holds.
qsizetype sequenceCount();

} // namespace EmojiData
