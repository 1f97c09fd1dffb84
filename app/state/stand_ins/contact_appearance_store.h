#pragma once

#include "models/contact_appearance.h"
#include "state/stand_ins/stand_in_calls.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <optional>

// Placeholder until the per-contact appearance are kept: init() loads nothing and always
// succeeds, so the start-up order stays whole. A contact's tone is kept in
// memory only, for this run.
class ContactAppearanceStore
{
public:
    explicit ContactAppearanceStore(StandInCalls &calls) : m_calls(calls) { }
    QCoro::Task<void> init()
    {
        m_calls.record(QStringLiteral("ContactAppearanceStore.init"));
        co_return;
    }

    // Gives the contact the tone at `toneUri` shown as `toneName`; no tone
    // removes the contact's (nothing changes when it has none).
    QCoro::Task<void> setTone(QString contactId, std::optional<QString> toneUri, std::optional<QString> toneName = std::nullopt)
    {
        const QString id = contactId.trimmed();
        if (id.isEmpty())
            co_return;
        if (!toneUri || toneUri->trimmed().isEmpty()) {
            m_byContact.remove(id);
            co_return;
        }
        m_byContact.insert(id, ContactAppearance({std::move(toneUri), std::move(toneName)}));
        co_return;
    }

    // The contact's appearance, or nothing when it has none.
    std::optional<ContactAppearance> getForContact(const QString &contactId) const
    {
        const auto found = m_byContact.constFind(contactId.trimmed());
        if (found == m_byContact.cend())
            return std::nullopt;
        return *found;
    }

private:
    StandInCalls &m_calls;
    QHash<QString, ContactAppearance> m_byContact;
};
