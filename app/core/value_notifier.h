#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

// A value that screens observe: setValue notifies the listeners when the new
// value differs from the old one. Stores publish a new value per change and
// never edit a published one in place.
template<typename T>
class ValueNotifier
{
public:
    using Listener = std::function<void()>;

    explicit ValueNotifier(T initial = T{}) : m_value(std::move(initial)) { }
    ValueNotifier(const ValueNotifier &) = delete;
    ValueNotifier &operator=(const ValueNotifier &) = delete;

    const T &value() const { return m_value; }

    void setValue(T value)
    {
        if (value == m_value)
            return;
        m_value = std::move(value);
        notifyListeners();
    }

    // The value to change in place, for a store whose value is a Qt
    // container: an observer's copy is the container's own copy-on-write
    // and stays as it was. The store calls notifyListeners() once its own
    // state is in step.
    T &valueToEdit() { return m_value; }

    // Notifies even when the value compares equal (a forced refresh).
    void notifyListeners()
    {
        const auto listeners = m_listeners; // listeners may remove themselves
        for (const auto &entry : listeners) {
            if (entry.hasContext && !entry.context)
                continue;
            entry.callback();
        }
        std::erase_if(m_listeners, [](const Entry &e) { return e.hasContext && !e.context; });
    }

    int addListener(Listener callback)
    {
        m_listeners.push_back({++m_nextId, std::move(callback), {}, false});
        return m_nextId;
    }

    // The listener is dropped once `context` is destroyed.
    int addListener(QObject *context, Listener callback)
    {
        m_listeners.push_back({++m_nextId, std::move(callback), QPointer<QObject>(context), true});
        return m_nextId;
    }

    void removeListener(int id)
    {
        std::erase_if(m_listeners, [id](const Entry &e) { return e.id == id; });
    }

    int listenerCount() const { return int(m_listeners.size()); }

private:
    struct Entry
    {
        int id;
        Listener callback;
        QPointer<QObject> context;
        bool hasContext;
    };
    T m_value;
    std::vector<Entry> m_listeners;
    int m_nextId = 0;
};
