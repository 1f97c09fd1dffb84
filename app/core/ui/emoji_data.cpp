#include "core/ui/emoji_data.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Generated at build time (cmake/emoji_sequences.cmake): the sequences as
// UTF-16, sorted, laid end to end; kStarts has kCount + 1 entries. kLowUnits
// are the code units below U+2000 that any of them holds.
namespace EmojiSequenceTable {
extern const std::size_t kCount;
extern const char16_t kUnits[];
extern const std::uint32_t kStarts[];
extern const std::size_t kLowUnitCount;
extern const char16_t kLowUnits[];
} // namespace EmojiSequenceTable

namespace {

QStringView sequenceAt(std::size_t index)
{
    using namespace EmojiSequenceTable;
    return QStringView(kUnits + kStarts[index], qsizetype(kStarts[index + 1] - kStarts[index]));
}

// Compares UTF-16 code units, the order the table was sorted in.
bool unitsLess(QStringView a, QStringView b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size());
}

} // namespace

namespace EmojiData {

bool isEmojiSequence(QStringView text)
{
    if (text.isEmpty())
        return false;
    // Binary search over the sequence indices.
    std::size_t low = 0, high = EmojiSequenceTable::kCount;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (unitsLess(sequenceAt(middle), text))
            low = middle + 1;
        else
            high = middle;
    }
    return low < EmojiSequenceTable::kCount && sequenceAt(low) == text;
}

bool mayOccurInSequence(char16_t unit)
{
    if (unit >= 0x2000)
        return true;
    using namespace EmojiSequenceTable;
    return std::binary_search(kLowUnits, kLowUnits + kLowUnitCount, unit);
}

qsizetype sequenceCount()
{
    return qsizetype(EmojiSequenceTable::kCount);
}

} // namespace EmojiData
