#include "screens/conversation/thread_composer.h"

#include "screens/conversation/thread_screen.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

struct ThreadComposer::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    ThreadScreenServices services;
    ThreadScreen &screen;
    QPlainTextEdit *field = nullptr;
};

ThreadComposer::ThreadComposer(ThreadScreenServices services, ThreadScreen &screen, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(std::move(services), screen))
{
    setObjectName(QStringLiteral("thread-composer"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    d->field = new QPlainTextEdit(this);
    layout->addWidget(d->field);
}

ThreadComposer::~ThreadComposer() = default;

QCoro::Task<void> ThreadComposer::send()
{
    co_return;
}

void ThreadComposer::restoreTextDraft() { }
void ThreadComposer::saveTextDraft() { }
void ThreadComposer::draftDataChanged() { }
void ThreadComposer::saveDraftForChatChange(const QString &) { }
void ThreadComposer::resetForChatChange() { }
void ThreadComposer::insertEmoji(const QString &) { }
void ThreadComposer::restoreUndoneText(const QList<ChatMessagePtr> &) { }
void ThreadComposer::startReplyDraft(ChatMessagePtr) { }
void ThreadComposer::clearReplyDraft() { }
void ThreadComposer::startEdit(ChatMessagePtr) { }
void ThreadComposer::cancelEdit() { }
void ThreadComposer::showComposerFailure(const QString &) { }
void ThreadComposer::showSendFailureSnackBar() { }
ChatMessagePtr ThreadComposer::replyTarget() const { return nullptr; }
ChatMessagePtr ThreadComposer::editTarget() const { return nullptr; }
bool ThreadComposer::isBusy() const { return false; }
QString ThreadComposer::text() const { return d->field->toPlainText(); }
QPlainTextEdit *ThreadComposer::textField() const { return d->field; }
