#pragma once

#include "core/preferences/preferences.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

// Where a long text's bytes (between its quotes) lie in the file last
// written or read, with their fingerprint: the file store can drop the text
// from memory and read it back from there.
struct PreferencesFilePlace
{
    qint64 offset = 0;
    qint64 length = 0;
    QByteArray fingerprint; // PreferenceValues::fingerprint of the bytes
    friend bool operator==(const PreferencesFilePlace &, const PreferencesFilePlace &) = default;
};

// One member of the preferences file as the file store keeps it: the value
// (a text as UTF-8) and the JSON the member is written as, so that a change
// encodes only the member it touches.
struct PreferencesFileEntry
{
    QString name;
    StoredPreferenceValue value; // texts are always Utf8Text
    QByteArray encodedName;      // "name": (the quoted name and the colon)
    // The value's JSON; null for a text that needs no escaping, which the
    // file holds as its own bytes between two quotes.
    QByteArray encodedValue;
    // Set for a long text the JSON codec writes as its own bytes, once the
    // file holding it is known.
    std::optional<PreferencesFilePlace> place;
    // The text was dropped from memory (`value` is empty): the file holds
    // it at `place`.
    bool released = false;
};

// The preferences file's form: one compact JSON object, its members in
// order, each value true/false, an integer, a real, a text or an array of
// texts, written exactly as the JSON codec writes it. Pure functions, safe
// to run off the event loop.
namespace PreferencesFileCodec {

// Deepest nesting a file may have before it is refused as not JSON.
constexpr int kMaximumDepth = 512;

// The entry for a value; absent when the value cannot be stored (a real
// that is not finite, a text that is not valid UTF-8).
std::optional<PreferencesFileEntry> makeEntry(QString name, StoredPreferenceValue value);

// Texts at least this long get a place in the file.
constexpr qint64 kPlacedTextBytes = 256 * 1024;

// Length of the file assembled from `entries` (a released text counts at
// its place's length).
qint64 assembledSize(const QList<PreferencesFileEntry> &entries);
QByteArray assemble(const QList<PreferencesFileEntry> &entries);
// The same file as the pieces it is made of, in order, viewing the entries'
// own bytes (valid while `entries` is): what a write sends out and checks
// the file against, without one buffer of the whole file. No entry may be
// released.
QList<QByteArrayView> pieces(const QList<PreferencesFileEntry> &entries);

// Gives every long plain text of `entries` its place in the file assembled
// from them (none released); the others get none.
void placeTexts(QList<PreferencesFileEntry> &entries);
// The same for a file read back: places only when `bytes` are exactly the
// file the entries assemble to (a file written in another form has none).
void placeTextsIn(QList<PreferencesFileEntry> &entries, QByteArrayView bytes);

// Reads a whole file into entries, in the file's order (a repeated name
// keeps its first place and takes the last value). An empty file or text
// that is not JSON (malformed UTF-8, nesting deeper than kMaximumDepth)
// throws FormatError with a fixed text naming `fileName`; JSON that is not
// an object of storable values throws "The Windows preferences file is
// invalid." (StateError).
QList<PreferencesFileEntry> parse(const QByteArray &bytes, const QString &fileName);

// Counts the members of the JSON object in `bytes` without building it;
// absent when the bytes are not one JSON object.
std::optional<qsizetype> countMembers(const QByteArray &bytes);

} // namespace PreferencesFileCodec
