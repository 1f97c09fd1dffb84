#pragma once

#include "core/async/task_scope.h"
#include "core/attachments/media_send_policy.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <optional>

class OskelSwitch;
class QLabel;
class QPushButton;

// The choices before picked files are sent: whether photo metadata is
// removed (off each time) and the "Upload only on Wi-Fi" preference (as
// stored). Its confirming button first saves the Wi-Fi choice through the
// caller, then closes with a policy of original quality and both switches;
// any other way out closes with none.
class AttachmentOptionsSheet : public QWidget
{
    Q_OBJECT

public:
    // Stores the Wi-Fi choice; a failure keeps the sheet open.
    using SaveWifiOnly = std::function<QCoro::Task<void>(bool wifiOnly)>;

    AttachmentOptionsSheet(bool allImages, bool wifiOnly, SaveWifiOnly saveWifiOnly, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *noteLabel() const { return m_note; }
    OskelSwitch *stripMetadataSwitch() const { return m_strip; }
    OskelSwitch *wifiOnlySwitch() const { return m_wifi; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *confirmButton() const { return m_confirm; }
    // The policy the sheet closed with; none when cancelled or not yet closed.
    std::optional<MediaSendPolicy> result() const { return m_result; }

    // Opens the sheet over the frame holding `context`; the chosen policy,
    // or none.
    static QCoro::Task<std::optional<MediaSendPolicy>> show(QWidget *context, bool allImages, bool wifiOnly,
                                                            SaveWifiOnly saveWifiOnly);

Q_SIGNALS:
    void finished(std::optional<MediaSendPolicy> policy);

private:
    QCoro::Task<void> confirm();
    void finish(std::optional<MediaSendPolicy> policy);

    SaveWifiOnly m_saveWifiOnly;
    std::optional<MediaSendPolicy> m_result;
    bool m_saving = false;
    QLabel *m_title;
    QLabel *m_note;
    OskelSwitch *m_strip;
    OskelSwitch *m_wifi;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
    TaskScope m_scope{QStringLiteral("AttachmentOptions")};
};
