#pragma once

#include "core/async/task_scope.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class ModalLayer;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

// The bottom sheet that starts PIN recovery: closes its layer with
// "phrase" or "authenticator", or with nothing on "Cancel".
class RecoveryOptionsSheet : public QWidget
{
    Q_OBJECT

public:
    explicit RecoveryOptionsSheet(ModalLayer *layer, QWidget *parent = nullptr);

    static QString phraseChoice() { return QStringLiteral("phrase"); }
    static QString authenticatorChoice() { return QStringLiteral("authenticator"); }
    int heightForWidth(int width) const override;

private:
    QPointer<ModalLayer> m_layer;
};

// A modal dialog of the lock screens: a title, a text, fields, an inline
// error and two buttons ("Cancel" and the action). The action runs the
// dialog's check; a passed check closes the layer with the check's value,
// a failed one shows its message and keeps the dialog open (a check that
// ends without a message keeps it open quietly).
class LockDialog : public QWidget
{
    Q_OBJECT

public:
    struct Outcome
    {
        bool passed = false;
        QVariant value;
        QString error;
    };
    using Check = std::function<QCoro::Task<Outcome>()>;

    LockDialog(ModalLayer *layer, const QString &id, const QString &title, const QString &text,
               const QString &actionLabel, QWidget *parent = nullptr);

    // A one-line field taking at most `maxLength` characters (with a
    // counter when `counter`), hidden when `obscured`.
    QLineEdit *addLineField(const QString &id, const QString &hint, int maxLength, bool obscured, bool counter);
    // A field of up to three lines, shown in clear.
    QPlainTextEdit *addMultiLineField(const QString &id, const QString &hint);
    void setCheck(Check check);

    QString errorText() const;
    QPushButton *actionButton() const { return m_action; }
    QPushButton *cancelButton() const { return m_cancel; }
    int heightForWidth(int width) const override;

private:
    QCoro::Task<void> runCheck();
    void setError(const QString &error);
    void applyStyle();

    QPointer<ModalLayer> m_layer;
    QVBoxLayout *m_fields;
    QLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_action;
    Check m_check;
    bool m_checking = false;
    // Last: cancelled first when the dialog goes.
    TaskScope m_scope{QStringLiteral("AppLock")};
};

// The rule of a new PIN typed twice (both trimmed): at least 4 characters,
// digits 0 to 9 only, both the same. The message to show, none when it
// passes.
std::optional<QString> newPinError(const QString &newPin, const QString &confirmation);
