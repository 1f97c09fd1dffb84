#pragma once

#include "core/async/completer.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class QLabel;

// The layer above an application frame's pages where overlay cards, bottom
// sheets and snack bars appear. It covers its parent while something is
// shown and lets clicks through otherwise. Cards and sheets stack; the
// topmost one closes first; each open returns an awaitable result.
class ModalLayer : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { Card, Sheet };

    explicit ModalLayer(QWidget *parent);
    ~ModalLayer() override;

    // Shows `content` (the layer takes ownership) centred as a card, at most
    // `maxWidth` wide, or anchored to the bottom as a sheet. The result is the
    // value given to close(), or null when the layer closes it otherwise.
    QCoro::Task<QVariant> open(QWidget *content, Kind kind, int maxWidth = 560);
    // Closes `content` (the topmost layer when null) with `result`.
    bool close(QWidget *content = nullptr, QVariant result = {});
    int layerCount() const { return int(m_layers.size()); }
    QWidget *topLayer() const;

    // A one-line message at the bottom for `durationMs` (4 s by default); a
    // new message replaces the one shown.
    void showSnackBar(const QString &text, qint64 durationMs = 4000);
    // The message shown now; empty when none.
    QString snackBarText() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    struct Layer
    {
        QPointer<QWidget> content;
        Kind kind;
        int maxWidth;
        Completer<QVariant> result;
    };

    void relayout();
    void updateVisibility();
    static QCoro::Task<QVariant> awaitResult(SharedFuture<QVariant> future);
    static QCoro::Task<void> expireSnackBar(QPointer<ModalLayer> layer, quint64 generation, qint64 durationMs);

    std::vector<Layer> m_layers;
    QLabel *m_snackBar;
    quint64 m_snackGeneration = 0;
};
