/*
 * Turns a list of entries into the bytes of one JSON object, and such bytes back into entries.
 * makeEntry() encodes a member once, and leaves encodedValue null to say that the text goes out
 * raw between two quotes. The functions that measure, join, split and place the entries all branch
 * on that null, so they must agree on the layout byte for byte. parse() lets the streaming parser
 * fill a FileReader and then passes the members through makeEntry(), so a member that was read has
 * the same form as one that was set.
 */
#include "core/preferences/preferences_file_codec.h"

#include "core/errors.h"
#include "core/json/json_codec.h"

#include <QHash>
#include <cstring>
#include <cmath>
#include <limits>

namespace PreferencesFileCodec {

namespace {

// True when the JSON codec writes the text as its own bytes: printable
// ASCII without '"' and '\'. (Other texts take the codec's full path.)
bool isPlainAscii(const QByteArray &bytes)
{
    // Whole blocks without an early exit, so that the loop vectorises: the
    // history texts this sees run to megabytes.
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    constexpr qsizetype kBlock = 4096;
    for (qsizetype start = 0; start < size; start += kBlock) {
        const qsizetype end = qMin(size, start + kBlock);
        unsigned char special = 0;
        for (qsizetype i = start; i < end; ++i) {
            const unsigned char byte = data[i];
            special |= (byte < 0x20) | (byte > 0x7f) | (byte == '"') | (byte == '\\');
        }
        // Tested once a block, so a text with a quote near its start costs one block of 4096 bytes
        // and not a full scan.
        if (special)
            return false;
    }
    return true;
}

QByteArray encodeText(const std::string &text)
{
    // The codec throws FormatError for bytes that are not valid UTF-8; makeEntry() relies on this
    // to refuse a text.
    return JsonCodec::encode(Json(text));
}

// Both the reader and the member counter walk the text with the JSON
// library's streaming parser, which keeps its nesting on a heap stack; the
// depth check only bounds what a hostile file can make it hold.
struct DepthGuard
{
    int depth = 0;
    bool tooDeep = false;

    bool enter()
    {
        // Nesting of exactly 512 still passes and the 513th level is refused. Returning false
        // stops the parser without a call to parse_error(), so callers have to look at tooDeep as
        // well.
        if (++depth > kMaximumDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    void leave() { --depth; }
};

// Collects the members of the top-level object. A value the file may not
// hold (null, an object, a list holding anything but texts) marks the file
// invalid; the walk goes on to the end so that text which is not JSON at
// all is still reported as such.
class FileReader
{
public:
    QList<std::pair<QString, StoredPreferenceValue>> members;
    bool invalid = false;
    bool syntaxError = false;
    DepthGuard guard;

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool value) { return scalar(StoredPreferenceValue(value)); }
    bool number_integer(std::int64_t value) { return scalar(StoredPreferenceValue(qint64(value))); }
    bool number_unsigned(std::uint64_t value)
    {
        // The parser reports integers without a minus sign here, so ordinary positive values take
        // this branch. 9223372036854775807 still fits a qint64; 9223372036854775808 is one too
        // many and is kept as a double.
        if (value <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return scalar(StoredPreferenceValue(qint64(value)));
        return scalar(StoredPreferenceValue(double(value)));
    }
    bool number_float(double value, const std::string &) { return scalar(StoredPreferenceValue(value)); }
    bool string(std::string &value)
    {
        // Depth 2 means directly inside a list that is a member's value. A text nested deeper goes
        // to scalar(), which finds m_inList set and marks the file invalid.
        if (m_inList && guard.depth == 2) {
            m_list << QString::fromUtf8(value.data(), qsizetype(value.size()));
            return true;
        }
        return scalar(StoredPreferenceValue(Utf8Text{QByteArray(value.data(), qsizetype(value.size()))}));
    }
    bool binary(Json::binary_t &)
    {
        invalid = true;
        return true;
    }
    bool start_object(std::size_t)
    {
        // Only the outermost object is allowed. One met at any other depth makes the file invalid,
        // yet it is still entered so that the depth stays right for the rest of the walk.
        if (guard.depth == 0)
            m_topIsObject = true;
        else
            invalid = true;
        return guard.enter();
    }
    bool key(std::string &name)
    {
        // Names inside a nested object are ignored, so m_key keeps naming the top-level member
        // being read.
        if (guard.depth == 1)
            m_key = QString::fromUtf8(name.data(), qsizetype(name.size()));
        return true;
    }
    bool end_object()
    {
        guard.leave();
        return true;
    }
    bool start_array(std::size_t)
    {
        if (guard.depth == 1 && m_topIsObject) {
            m_inList = true;
            m_list.clear();
        } else {
            invalid = true;
        }
        return guard.enter();
    }
    bool end_array()
    {
        guard.leave();
        // The depth is tested after leave(), so only the end of the member's own list gets back to
        // 1. In [["a"]] the inner end leaves depth 2 and appends nothing.
        if (guard.depth == 1 && m_inList) {
            m_inList = false;
            members.append({m_key, StoredPreferenceValue(m_list)});
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        syntaxError = true;
        return false;
    }

    bool topIsObject() const { return m_topIsObject; }

private:
    bool scalar(std::optional<StoredPreferenceValue> value)
    {
        // An absent value stands for null and falls through to the invalid branch, as does a bare
        // value at depth 0 or a number inside a list. Scalars inside a nested object need no mark,
        // because start_object() has already set it.
        if (guard.depth == 1 && m_topIsObject && value)
            members.append({m_key, std::move(*value)});
        else if (guard.depth <= 1 || m_inList)
            invalid = true;
        return true;
    }

    bool m_topIsObject = false;
    bool m_inList = false;
    QString m_key;
    QStringList m_list;
};

// Counts the members of the top-level object; refuses anything else.
class MemberCounter
{
public:
    qsizetype members = 0;
    bool failed = false;
    DepthGuard guard;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(std::int64_t) { return value(); }
    bool number_unsigned(std::uint64_t) { return value(); }
    bool number_float(double, const std::string &) { return value(); }
    bool string(std::string &) { return value(); }
    bool binary(Json::binary_t &) { return value(); }
    bool start_object(std::size_t)
    {
        if (guard.depth == 0)
            m_topIsObject = true;
        return guard.enter();
    }
    bool key(std::string &)
    {
        // Names are counted as they occur and not compared: {"a":1,"a":2} counts 2, while parse()
        // makes one entry of it. Names in nested objects do not count, so {"a":{"b":1}} gives 1.
        if (guard.depth == 1)
            ++members;
        return true;
    }
    bool end_object()
    {
        guard.leave();
        return true;
    }
    bool start_array(std::size_t)
    {
        if (guard.depth == 0)
            failed = true;
        // A list at the top ends the walk at once; lists further down are allowed and only tracked
        // for their depth.
        return !failed && guard.enter();
    }
    bool end_array()
    {
        guard.leave();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        failed = true;
        return false;
    }

    bool topIsObject() const { return m_topIsObject; }

private:
    bool value()
    {
        if (guard.depth == 0)
            failed = true;
        return !failed;
    }

    bool m_topIsObject = false;
};

[[noreturn]] void throwInvalid()
{
    throw StateError(QStringLiteral("The Windows preferences file is invalid."));
}

} // namespace

std::optional<PreferencesFileEntry> makeEntry(QString name, StoredPreferenceValue value)
{
    PreferencesFileEntry entry;
    // From here on a text has one form only, which the std::get<Utf8Text> calls in the other
    // functions depend on.
    if (const auto *text = std::get_if<QString>(&value))
        value = Utf8Text{text->toUtf8()};
    try {
        if (const auto *text = std::get_if<Utf8Text>(&value)) {
            if (!isPlainAscii(text->bytes)) {
                // The codec checks the UTF-8 and escapes what it must; a text
                // it writes unchanged is kept only once.
                QByteArray encoded = encodeText(text->bytes.toStdString());
                // Two extra bytes are just the quotes, so nothing was escaped and encodedValue
                // stays null. The 3 bytes a"b are written as 6, not 5, because the inner quote
                // gains a backslash, and that encoding is kept.
                if (encoded.size() != text->bytes.size() + 2)
                    entry.encodedValue = std::move(encoded);
            }
        } else if (const auto *real = std::get_if<double>(&value)) {
            // JSON has no form for NaN or the infinities; written anyway,
            // they would make the whole file unreadable.
            if (!std::isfinite(*real))
                return std::nullopt;
            entry.encodedValue = JsonCodec::encode(Json(*real));
        } else if (const auto *flag = std::get_if<bool>(&value)) {
            entry.encodedValue = JsonCodec::encode(Json(*flag));
        } else if (const auto *number = std::get_if<qint64>(&value)) {
            entry.encodedValue = JsonCodec::encode(Json(std::int64_t(*number)));
        } else if (const auto *list = std::get_if<QStringList>(&value)) {
            Json array = Json::array();
            for (const QString &element : *list)
                array.push_back(JsonCodec::str(element));
            entry.encodedValue = JsonCodec::encode(array);
        }
    } catch (const FormatError &) {
        return std::nullopt;
    }
    // The colon is stored with the name, so the layout code has no separator of its own to add
    // between name and value.
    entry.encodedName = encodeText(name.toStdString()) + ':';
    entry.name = std::move(name);
    entry.value = std::move(value);
    return entry;
}

qint64 assembledSize(const QList<PreferencesFileEntry> &entries)
{
    // Two braces, plus a comma between neighbours; qMax keeps an empty list at 2 for {}. One entry
    // a with the text hi gives 2 + 4 for the name and colon + 4 for the quoted text = 10, the
    // length of {"a":"hi"}.
    qint64 size = 2 + qMax<qint64>(0, entries.size() - 1);
    for (const PreferencesFileEntry &entry : entries) {
        size += entry.encodedName.size();
        // Must be tested before encodedValue: a released text has a null one too, but its value is
        // empty and only the place still knows the length. A released entry therefore has to have
        // a place.
        if (entry.released)
            size += entry.place->length + 2;
        else if (entry.encodedValue.isNull())
            size += std::get<Utf8Text>(entry.value).bytes.size() + 2;
        else
            size += entry.encodedValue.size();
    }
    return size;
}

QByteArray assemble(const QList<PreferencesFileEntry> &entries)
{
    QByteArray out;
    out.reserve(qsizetype(assembledSize(entries)));
    out += '{';
    bool first = true;
    for (const PreferencesFileEntry &entry : entries) {
        if (!first)
            out += ',';
        first = false;
        out += entry.encodedName;
        if (entry.encodedValue.isNull()) {
            out += '"';
            out += std::get<Utf8Text>(entry.value).bytes;
            out += '"';
        } else {
            out += entry.encodedValue;
        }
    }
    out += '}';
    return out;
}

QList<QByteArrayView> pieces(const QList<PreferencesFileEntry> &entries)
{
    // Static because the returned views point at these characters after the function has ended.
    // The length of 1 given with them leaves out the terminating zero.
    static constexpr char kOpen[] = "{";
    static constexpr char kClose[] = "}";
    static constexpr char kComma[] = ",";
    static constexpr char kQuote[] = "\"";
    QList<QByteArrayView> out;
    out.reserve(2 + 4 * entries.size());
    out.append(QByteArrayView(kOpen, 1));
    bool first = true;
    for (const PreferencesFileEntry &entry : entries) {
        Q_ASSERT(!entry.released);
        if (!first)
            out.append(QByteArrayView(kComma, 1));
        first = false;
        out.append(entry.encodedName);
        if (entry.encodedValue.isNull()) {
            out.append(QByteArrayView(kQuote, 1));
            out.append(std::get<Utf8Text>(entry.value).bytes);
            out.append(QByteArrayView(kQuote, 1));
        } else {
            out.append(entry.encodedValue);
        }
    }
    out.append(QByteArrayView(kClose, 1));
    return out;
}

void placeTexts(QList<PreferencesFileEntry> &entries)
{
    qint64 at = 1; // "{"
    bool first = true;
    for (PreferencesFileEntry &entry : entries) {
        Q_ASSERT(!entry.released);
        if (!first)
            ++at;
        first = false;
        at += entry.encodedName.size();
        // Cleared for every entry first, so a place from an earlier layout cannot outlive a change
        // that moved or shortened the text.
        entry.place.reset();
        if (!entry.encodedValue.isNull()) {
            at += entry.encodedValue.size();
            continue;
        }
        const QByteArray &bytes = std::get<Utf8Text>(entry.value).bytes;
        // Here `at` is the opening quote, so the text starts one further on. For a first member
        // named a, the name and colon take offsets 1 to 4, the quote is at 5 and the text starts
        // at 6.
        if (bytes.size() >= kPlacedTextBytes)
            entry.place = PreferencesFilePlace{at + 1, bytes.size(), PreferenceValues::fingerprint(bytes)};
        at += bytes.size() + 2;
    }
}

void placeTextsIn(QList<PreferencesFileEntry> &entries, QByteArrayView bytes)
{
    for (PreferencesFileEntry &entry : entries)
        entry.place.reset();
    // Equal lengths are also what keeps memcmp below inside `bytes`. A file such as {"a": 1} has 8
    // bytes against 7 assembled, so its texts get no place.
    if (assembledSize(entries) != bytes.size())
        return;
    qsizetype at = 0;
    for (const QByteArrayView piece : pieces(entries)) {
        if (std::memcmp(bytes.data() + at, piece.data(), size_t(piece.size())) != 0)
            return;
        at += piece.size();
    }
    placeTexts(entries);
}

QList<PreferencesFileEntry> parse(const QByteArray &bytes, const QString &fileName)
{
    if (bytes.isEmpty())
        throw FormatError(QStringLiteral("The preferences file %1 is empty.").arg(fileName));
    FileReader reader;
    // The result is not needed, since the reader's flags tell why a walk stopped.
    Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &reader);
    // Checked before `invalid`, so a file that is both broken JSON and holds a refused value is
    // reported as FormatError.
    if (reader.syntaxError || reader.guard.tooDeep)
        throw FormatError(QStringLiteral("The preferences file %1 cannot be read: it is not valid JSON.").arg(fileName));
    if (reader.invalid || !reader.topIsObject())
        throwInvalid();

    QList<PreferencesFileEntry> entries;
    entries.reserve(reader.members.size());
    QHash<QString, qsizetype> index;
    for (auto &[name, value] : reader.members) {
        // The name is copied, not moved, because the index below still needs it.
        std::optional<PreferencesFileEntry> entry = makeEntry(name, std::move(value));
        if (!entry)
            throwInvalid();
        const auto found = index.constFind(name);
        if (found != index.constEnd()) {
            // {"a":1,"b":2,"a":3} becomes a = 3, b = 2. Names are compared after decoding, so an
            // escaped spelling of the same name is a repeat too.
            entries[*found] = std::move(*entry);
        } else {
            index.insert(name, entries.size());
            entries.append(std::move(*entry));
        }
    }
    return entries;
}

std::optional<qsizetype> countMembers(const QByteArray &bytes)
{
    MemberCounter counter;
    const bool complete = Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &counter);
    // {} gives 0, while empty input, a bare value or a list gives no count. Kinds of value that
    // parse() refuses, such as null, are counted here.
    if (!complete || counter.failed || counter.guard.tooDeep || !counter.topIsObject())
        return std::nullopt;
    return counter.members;
}

} // namespace PreferencesFileCodec
