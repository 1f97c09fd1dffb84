#pragma once

#include "core/async/completer.h"
#include "core/async/task_scope.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

class ClockAnimation;
class QLabel;
class QPushButton;

// The layer above an application frame's pages where overlay cards, bottom
// sheets, dialogs and snack bars appear. It covers its parent while something
// is shown and lets clicks through otherwise. Cards, sheets and dialogs stack
// (each over a barrier that dims what is below); the topmost one closes
// first; each open returns an awaitable result. One snack bar shows at a
// time.
class ModalLayer : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { Card, Sheet, Dialog };

    struct Options
    {
        Kind kind = Kind::Card;
        // Width at most this (and the window less its margins).
        int maxWidth = 560;
        // Height at most this fraction of the window height (0: the kind's
        // default: the window less its margins for cards and dialogs, 0.9
        // for sheets).
        double maxHeightFactor = 0;
        // The route name a card carries (none for an unnamed one).
        std::optional<QString> routeName;
        // Whether a click on the barrier (or Escape) closes it.
        bool dismissible = true;
        QColor barrierColor = QColor(0, 0, 0, 138);
        QString barrierLabel = QStringLiteral("Close");
        // Entrance and exit, 0 for none; none either when animations are off.
        int transitionMs = 0;
        // Content taller than the cap scrolls (sheets and dialogs).
        bool scrollable = false;
        // The overlay card's frame: rounded corners, border and shadow.
        bool framed = false;
        // Object names of the box holding the content and of its barrier.
        QString boxKey;
        QString barrierKey;
    };

    enum class SnackBarClosedReason { Action, Timeout, Replaced, Hidden };

    explicit ModalLayer(QWidget *parent);
    ~ModalLayer() override;

    // Shows `content` (the layer takes ownership) centred as a card, at most
    // `maxWidth` wide, or anchored to the bottom as a sheet. The result is the
    // value given to close(), or null when the layer closes it otherwise.
    QCoro::Task<QVariant> open(QWidget *content, Kind kind, int maxWidth = 560);
    QCoro::Task<QVariant> open(QWidget *content, Options options);
    // A bottom sheet: full width up to `maxWidth`, at most `maxHeightFactor`
    // of the window high, scrolling when taller.
    QCoro::Task<QVariant> showSheet(QWidget *content, bool dismissible = true, double maxHeightFactor = 0.9, int maxWidth = 720);
    // A dialog centred over the dimmed window.
    QCoro::Task<QVariant> showDialog(QWidget *content, bool dismissible = true, int maxWidth = 480);

    // Closes `content` (the topmost layer when null) with `result`.
    bool close(QWidget *content = nullptr, QVariant result = {});
    // Closes the layer whose box is `box`.
    bool closeBox(const QWidget *box, QVariant result = {});
    int layerCount() const { return int(m_layers.size()); }
    // The box holding the topmost layer's content.
    QWidget *topLayer() const;
    // "card route name" ("" unnamed), "sheet" or "dialog" per open layer, bottom first.
    QStringList layerNames() const;
    // The route name of the topmost open card ("" when unnamed), none without a card.
    std::optional<QString> cardRouteName() const;
    static bool isLayerBox(const QWidget *widget);

    // A one-line message at the bottom for `durationMs` (4 s by default),
    // with an optional action button; a new message replaces the one shown.
    // Completes when the message goes.
    QCoro::Task<SnackBarClosedReason> showSnackBar(const QString &text, qint64 durationMs = 4000);
    QCoro::Task<SnackBarClosedReason> showSnackBar(const QString &text, const QString &actionLabel,
                                                   std::function<void()> onAction, qint64 durationMs = 4000);
    // Shows the message as showSnackBar() does, for a caller that does not
    // wait for it to go.
    void postSnackBar(const QString &text, qint64 durationMs = 4000);
    void hideSnackBar();
    // The message shown now; empty when none.
    QString snackBarText() const;

Q_SIGNALS:
    void snackBarShown(const QString &text);
    void layersChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    class Barrier;
    class Box;
    struct Layer
    {
        QPointer<QWidget> content;
        QPointer<Box> box;
        QPointer<Barrier> barrier;
        Options options;
        Completer<QVariant> result;
    };

    void relayout();
    void layoutLayer(Box *box, Barrier *barrier, const Options &options, double progress);
    void updateVisibility();
    bool closeAt(std::vector<Layer>::iterator it, QVariant result);
    void finishSnackBar(SnackBarClosedReason reason);
    static QCoro::Task<QVariant> awaitResult(SharedFuture<QVariant> future);
    static QCoro::Task<SnackBarClosedReason> awaitSnack(SharedFuture<SnackBarClosedReason> future);
    QCoro::Task<void> expireSnackBar(quint64 generation, qint64 durationMs);

    std::vector<Layer> m_layers;
    int m_leaving = 0;
    QWidget *m_snackBar;
    QLabel *m_snackText;
    QPushButton *m_snackAction;
    std::function<void()> m_snackOnAction;
    std::optional<Completer<SnackBarClosedReason>> m_snackDone;
    quint64 m_snackGeneration = 0;
    TaskScope m_scope{QStringLiteral("Ui")};
};
