#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariant>
#include <functional>
#include <optional>

class QWidget;

// What a route carries besides its page: its name (such as "/contacts") and
// the arguments it was opened with; handed to the route unchanged.
struct RouteSettings
{
    std::optional<QString> name;
    QVariant arguments;
};

// The application's one overlay-card presenter: which card is on screen
// (its trimmed route name, none when unnamed), how to close it, and the
// serial of the last card presented. A frame hands it to the views inside
// it (ViewFrame); touched only on the event loop.
class DesktopOverlayCardPresenter : public QObject
{
    Q_OBJECT

public:
    explicit DesktopOverlayCardPresenter(QObject *parent = nullptr) : QObject(parent) { }

    std::optional<QString> activeCardName() const { return m_activeCardName; }
    bool hasActiveCard() const { return bool(m_activeCardCloser); }
    quint64 cardSerial() const { return m_cardSerial; }

    // The presenting steps: take the closer of the card on screen, describe
    // a new card (its serial returned), forget a card whose serial is current.
    std::function<void()> takeCloser();
    quint64 present(std::optional<QString> name, std::function<void()> closer);
    void clearIfCurrent(quint64 serial);

private:
    std::optional<QString> m_activeCardName;
    std::function<void()> m_activeCardCloser;
    quint64 m_cardSerial = 0;
};

inline constexpr int kDesktopOverlayCardMinWindowWidth = 680;
inline constexpr double kDesktopOverlayCardHeightFactor = 0.72;

// True when the window holding `context` is at least 680 logical pixels
// wide (also when there is no window to measure). Every wide/narrow
// decision about overlay cards asks here.
bool useDesktopOverlayCards(const QWidget *context);

// Opens the page `builder` makes: on a narrow window as a full page on the
// navigator nearest to `context`; on a wide one as a centred card over the
// dimmed window on the root frame, at most `maxWidth` wide and
// `maxHeightFactor` of the window high. A card with the route name of the
// card on screen is not opened again (the result is null at once); any other
// card closes the one on screen first. Completes with the page's result.
QCoro::Task<QVariant> pushOrPresentDesktopCard(QWidget *context, std::function<QWidget *()> builder, int maxWidth,
                                               RouteSettings settings,
                                               double maxHeightFactor = kDesktopOverlayCardHeightFactor);
