#pragma once

#include "core/async/task_scope.h"
#include "core/messages/message_history_search.h"
#include "models/chat_message.h"
#include "widgets/message_search_filters_bar.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <optional>

class MessageSearchResultsModel;
class MessageStore;
class QAbstractItemModel;
class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QToolButton;

// The conversation's search sheet: a search field, the person and date
// chips, and the chat's matching messages, newest first. It keeps its own
// text, sender and range while open and searches the chat's stored messages
// again at every change of them and of the message store. The search itself
// runs off the event loop (one at a time; a change made meanwhile searches
// again once it ends, and only the latest results are shown), so that a
// keystroke in a long chat never holds the window. Choosing a result closes
// the sheet with that message.
class MessageSearchSheet : public QWidget
{
    Q_OBJECT

public:
    using Range = MessageSearchFiltersBar::Range;
    using Label = std::function<QString(const QString &senderId)>;
    using MessageText = std::function<QString(const ChatMessage &)>;

    struct Inputs
    {
        QString chatId;
        QString initialQuery;
        std::optional<QString> initialSenderId;
        std::optional<Range> initialDateRange;
        // How a sender is named (the person chips).
        Label senderLabel;
        // A result's first lines and the line under them.
        MessageText previewText;
        MessageText resultDetail;
    };

    static constexpr double kHeightFactor = 0.62;
    static inline const QString kNoMatches = QStringLiteral("No matching messages");
    static inline const QString kPrompt = QStringLiteral("Search all messages saved in this conversation");

    MessageSearchSheet(Inputs inputs, MessageStore &messages, QWidget *parent = nullptr);
    ~MessageSearchSheet() override;

    const QString &chatId() const { return m_inputs.chatId; }
    QLineEdit *field() const { return m_field; }
    QToolButton *closeButton() const { return m_close; }
    MessageSearchFiltersBar *filtersBar() const { return m_filters; }
    QListView *resultsView() const { return m_list; }
    QAbstractItemModel *resultsModel() const;
    // The results shown, newest first.
    QList<ChatMessagePtr> results() const;
    // A search is running or waits to run; the results shown are older.
    bool isSearching() const { return m_inFlight || m_pending; }
    // The centred text shown instead of the list; "" while results show.
    QString emptyText() const;

    std::optional<QString> selectedSenderId() const { return m_sender; }
    std::optional<Range> selectedDateRange() const { return m_range; }
    void selectSender(std::optional<QString> senderId);
    void selectDateRange(std::optional<Range> range);
    // Empties the text and drops the sender and the range, as one change.
    void clearAll();

    // Closes the sheet with `message` as its result.
    void choose(const ChatMessagePtr &message);

    // Opens the sheet over the frame holding `context`, 62 % of the window
    // high, with the field focused; the id of the chosen message, none when
    // it closed otherwise (or there is no frame).
    static QCoro::Task<std::optional<QString>> show(QWidget *context, MessageSearchSheet *sheet);

    // A result row's texts, worked out when the row is first shown.
    enum Role { DetailRole = Qt::UserRole + 1, MessageIdRole };

    // The height it is given when shown, not that of its content.
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void chosen(const QString &messageId);

private:
    // The chat's messages read again: the chips' people and bounds, then
    // the results.
    void reloadMessages();
    // The chips given what they show now, when it changed.
    void updateFilters();
    void search();
    MessageHistorySearch::Criteria criteria() const;
    void startSearch();
    QCoro::Task<void> searchOffLoop(quint64 generation, QList<ChatMessagePtr> messages, QString text,
                                    MessageHistorySearch::Criteria criteria);
    void showResults(QList<ChatMessagePtr> results);

protected:
    void showEvent(QShowEvent *event) override;

private:

    Inputs m_inputs;
    MessageStore &m_store;
    QList<ChatMessagePtr> m_messages;
    // The chat's senders and the days of its first and last message.
    QMap<QString, QString> m_people;
    std::optional<QDate> m_firstDate;
    std::optional<QDate> m_lastDate;
    std::optional<QString> m_sender;
    std::optional<Range> m_range;
    bool m_filtersGiven = false;
    bool m_clearing = false;
    bool m_chosen = false;
    bool m_focused = false;
    quint64 m_generation = 0;
    bool m_inFlight = false;
    bool m_pending = false;
    int m_listener = 0;

    QLineEdit *m_field;
    QToolButton *m_close;
    MessageSearchFiltersBar *m_filters;
    QStackedWidget *m_body;
    QListView *m_list;
    QLabel *m_empty;
    MessageSearchResultsModel *m_model;
    TaskScope m_scope{QStringLiteral("MessageSearch")};
};
