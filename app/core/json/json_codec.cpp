#include "core/json/json_codec.h"

#include "core/errors.h"

#include <array>
#include <cstring>
#include <sodium.h>
#include <vector>

namespace JsonCodec {

namespace {

// A keyed hash of member names, so that no text can be made whose keys
// collide on purpose: SipHash under a key drawn once per process.
std::uint64_t keyHash(const std::string &name)
{
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
        if (sodium_init() < 0)
            std::abort();
        std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes;
        randombytes_buf(bytes.data(), bytes.size());
        return bytes;
    }();
    unsigned char digest[crypto_shorthash_BYTES];
    crypto_shorthash(digest, reinterpret_cast<const unsigned char *>(name.data()), name.size(), key.data());
    std::uint64_t hash;
    std::memcpy(&hash, digest, sizeof hash);
    return hash;
}

// Builds the value from the parser's events. The library's own builder
// looks every key up with a linear search of the object's members, which
// makes a large object quadratic; this one appends members to the object's
// vector and, once an object has more than a few members, finds repeated
// keys through a hash table of member positions.
class ValueBuilder
{
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit ValueBuilder(Json &root) : m_root(root) { }

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t &) { return place(Json(value)); }
    bool string(string_t &value) { return place(Json(std::move(value))); }
    bool binary(binary_t &value) { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // A repeated key keeps the member where it first appeared; the value
    // that follows replaces the earlier one.
    bool key(string_t &name)
    {
        Frame &frame = m_open.back();
        Members &members = *frame.members;
        if (frame.table.empty() && members.size() < kLinearSearchLimit) {
            for (auto &member : members) {
                if (member.first == name) {
                    m_member = &member.second;
                    return true;
                }
            }
            members.emplace_back(std::move(name), Json());
            m_member = &members.back().second;
            return true;
        }
        if (frame.table.empty())
            rebuildIndex(frame, 4 * members.size());
        const std::uint64_t hash = keyHash(name);
        const std::size_t mask = frame.table.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &slot = frame.table[i];
            if (slot.position == 0) {
                members.emplace_back(std::move(name), Json());
                slot = {hash, members.size()};
                m_member = &members.back().second;
                if (2 * members.size() > frame.table.size())
                    rebuildIndex(frame, 2 * frame.table.size());
                return true;
            }
            if (slot.hash == hash && members[slot.position - 1].first == name) {
                m_member = &members[slot.position - 1].second;
                return true;
            }
        }
    }

    bool parse_error(std::size_t, const std::string &, const Json::exception &error)
    {
        throw FormatError(QString::fromUtf8(error.what()));
    }

private:
    using Members = Json::object_t::Container;
    static constexpr std::size_t kLinearSearchLimit = 32;

    // An open-addressing table (linear probing, at most half full) of
    // member positions plus one; 0 marks a free slot.
    struct Slot
    {
        std::uint64_t hash = 0;
        std::size_t position = 0;
    };

    struct Frame
    {
        Json *value = nullptr;
        Members *members = nullptr; // objects only
        std::vector<Slot> table; // built once the object is no longer small
    };

    static void rebuildIndex(Frame &frame, std::size_t atLeast)
    {
        std::size_t capacity = 32;
        while (capacity < atLeast)
            capacity *= 2;
        std::vector<Slot> table(capacity);
        const std::size_t mask = capacity - 1;
        const auto insert = [&](std::uint64_t hash, std::size_t position) {
            std::size_t i = hash & mask;
            while (table[i].position != 0)
                i = (i + 1) & mask;
            table[i] = {hash, position};
        };
        if (frame.table.empty()) {
            const Members &members = *frame.members;
            for (std::size_t i = 0; i < members.size(); ++i)
                insert(keyHash(members[i].first), i + 1);
        } else {
            for (const Slot &slot : frame.table) {
                if (slot.position != 0)
                    insert(slot.hash, slot.position);
            }
        }
        frame.table = std::move(table);
    }

    // Puts a complete value where the parser is: the root, the next element
    // of the open array, or the member whose key came last.
    Json *put(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json &container = *m_open.back().value;
        if (container.is_array()) {
            auto &elements = container.get_ref<Json::array_t &>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool place(Json value)
    {
        put(std::move(value));
        return true;
    }

    bool open(Json::value_t type)
    {
        if (m_open.size() >= std::size_t(kMaxDepth))
            throw FormatError(QStringLiteral("JSON nesting is deeper than %1 levels.").arg(kMaxDepth));
        // An open container is never moved: its parent gets no further
        // element or member until it is closed.
        Frame frame;
        frame.value = put(Json(type));
        if (type == Json::value_t::object)
            frame.members = &frame.value->get_ref<Json::object_t &>();
        m_open.push_back(std::move(frame));
        return true;
    }

    bool close()
    {
        m_open.pop_back();
        return true;
    }

    Json &m_root;
    std::vector<Frame> m_open;
    Json *m_member = nullptr;
};

} // namespace

Json decode(const QByteArray &utf8)
{
    Json value;
    ValueBuilder builder(value);
    try {
        Json::sax_parse(utf8.constBegin(), utf8.constEnd(), &builder);
    } catch (const nlohmann::json::exception &e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
    return value;
}

Json decode(const QString &text)
{
    return decode(text.toUtf8());
}

QByteArray encode(const Json &value)
{
    try {
        const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return QByteArray(text.data(), qsizetype(text.size()));
    } catch (const nlohmann::json::exception &e) {
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

QString encodeToString(const Json &value)
{
    return QString::fromUtf8(encode(value));
}

std::optional<QString> optString(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace JsonCodec
