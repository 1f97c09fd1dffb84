#pragma once

#include <QCoro/QCoroTask>
#include <QMessageBox>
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
// retry and, when the caller offers one, a way to start over on this device
// (behind a confirmation). It holds no application state; the caller sets
// its inputs.
class OskelSplashScreen : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 kStatusDelayMillis = 1200;

    explicit OskelSplashScreen(QString statusText, std::optional<QString> errorMessage = std::nullopt,
                               std::function<void()> onRetry = {}, QWidget *parent = nullptr);

    static constexpr auto kStartOverText = "Start over on this device";
    static constexpr auto kConfirmTitle = "Start over on this device?";
    static constexpr auto kConfirmText = "The data that can no longer be opened is kept aside, not deleted, and The "
                                         "Oskel starts again as a fresh installation.";
    static constexpr auto kConfirmButtonText = "Start over";

    // New inputs for the same splash; the status delay keeps counting from
    // when the splash was created. `onStartOver`, when given, is offered on
    // the error card and runs once the user confirms it.
    void setInputs(QString statusText, std::optional<QString> errorMessage, std::function<void()> onRetry,
                   std::function<void()> onStartOver = {});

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
    bool startOverButtonShown() const;
    QPushButton *startOverButton() const { return m_startOverButton; }
    // The confirmation asked for by the start-over button while it is open.
    QMessageBox *startOverConfirmation() const { return m_confirmation; }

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
    void confirmStartOver();
    void layoutPill();
    void layoutErrorArea();

    QString m_statusText;
    std::optional<QString> m_errorMessage;
    std::function<void()> m_onRetry;
    std::function<void()> m_onStartOver;
    bool m_statusVisible = false;

    OskelBrandMark *m_brand;
    QGraphicsOpacityEffect *m_brandOpacity = nullptr;
    StatusPill *m_pill;
    QScrollArea *m_errorArea;
    QWidget *m_errorCard;
    QLabel *m_errorTitle;
    QLabel *m_errorText;
    QPushButton *m_retryButton;
    QPushButton *m_startOverButton;
    QPointer<QMessageBox> m_confirmation;
};
