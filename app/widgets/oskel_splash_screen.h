#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class OskelBrandMark;
class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QScrollArea;

// The first screen: the brand mark on black, a status pill that appears only
// after 1,200 ms, and, when start-up failed, an error card with an optional
// retry. It holds no application state; the caller sets its inputs.
class OskelSplashScreen : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 kStatusDelayMillis = 1200;

    explicit OskelSplashScreen(QString statusText, std::optional<QString> errorMessage = std::nullopt,
                               std::function<void()> onRetry = {}, QWidget *parent = nullptr);

    // New inputs for the same splash; the status delay keeps counting from
    // when the splash was created.
    void setInputs(QString statusText, std::optional<QString> errorMessage, std::function<void()> onRetry);

    bool statusVisible() const { return m_statusVisible; }
    QString statusText() const { return m_statusText; }
    // What is shown now.
    bool statusPillShown() const;
    bool errorCardShown() const;
    bool retryButtonShown() const;
    bool staticDotShown() const;
    QString errorTitleText() const;
    QString errorMessageText() const;
    QPushButton *retryButton() const { return m_retryButton; }

Q_SIGNALS:
    // After every paint of the splash itself (it is on screen).
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class StatusPill;
    static QCoro::Task<void> revealStatus(QPointer<OskelSplashScreen> splash);
    void apply();
    void layoutPill();
    void layoutErrorArea();

    QString m_statusText;
    std::optional<QString> m_errorMessage;
    std::function<void()> m_onRetry;
    bool m_statusVisible = false;

    OskelBrandMark *m_brand;
    QGraphicsOpacityEffect *m_brandOpacity = nullptr;
    StatusPill *m_pill;
    QScrollArea *m_errorArea;
    QWidget *m_errorCard;
    QLabel *m_errorTitle;
    QLabel *m_errorText;
    QPushButton *m_retryButton;
};
