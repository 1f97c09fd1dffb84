#pragma once

// The values that cross the engine's method channels with its standard
// codec, and the three kinds of answer, as the Windows layer sees them.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct ChannelValue;
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::vector<std::pair<ChannelValue, ChannelValue>>;

struct ChannelValue
{
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, ChannelList, ChannelMap> value;

    ChannelValue() = default;
    template<typename T>
    ChannelValue(T v) : value(std::move(v))
    {
    }

    bool IsNull() const { return std::holds_alternative<std::monostate>(value); }
    // The value of a text key of a map; null when absent or not a map.
    const ChannelValue *Find(const std::string &key) const
    {
        const auto *map = std::get_if<ChannelMap>(&value);
        if (!map)
            return nullptr;
        for (const auto &[k, v] : *map) {
            const auto *text = std::get_if<std::string>(&k.value);
            if (text && *text == key)
                return &v;
        }
        return nullptr;
    }
};

struct MethodReply
{
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    ChannelValue value;
    std::string code;
    std::string message;

    static MethodReply Success(ChannelValue v = ChannelValue()) { return {Kind::Success, std::move(v), {}, {}}; }
    static MethodReply Error(std::string c, std::string m) { return {Kind::Error, ChannelValue(), std::move(c), std::move(m)}; }
    static MethodReply NotImplemented() { return {}; }
};
