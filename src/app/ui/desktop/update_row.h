#pragma once

#include "desktop/updates/update_service.h"

#include <QPushButton>
#include <QWidget>
#include <optional>

class QLabel;

namespace tw {

class Clock;
class Spinner;
class Timer;

// What the console shows about updates.
struct UpdateScreenState {
    bool checking = false;
    bool downloading = false;
    std::optional<double> fraction; // 0…1, none when the server gives no size
    std::optional<UpdateCheckResult> lastResult;
};

// A thin progress bar: filled to the fraction, or a moving segment without one.
class UpdateProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit UpdateProgressBar(Clock *clock, QWidget *parent = nullptr);
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return m_fraction; }
    bool isIndeterminate() const { return !m_fraction.has_value(); }
    // Where the moving segment is, 0…1 of its travel.
    double phase() const { return m_phase; }
    QSize sizeHint() const override { return QSize(200, 6); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateTimer();
    std::optional<double> m_fraction;
    double m_phase = 0;
    Timer *m_timer;
};

// The update row of the About & updates card: progress while downloading,
// else the offer of a known update; hidden otherwise.
class UpdateRow : public QWidget {
    Q_OBJECT
public:
    explicit UpdateRow(Clock *clock, QWidget *parent = nullptr);

    void setState(const UpdateScreenState &state);

    static QString downloadingText(std::optional<double> fraction);
    static QString availableText(const QString &version);

    QLabel *textLabel() const { return m_text; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *updateButton() const { return m_update; }
    UpdateProgressBar *progressBar() const { return m_bar; }

signals:
    void cancelRequested();
    void updateRequested();

private:
    Spinner *m_spinner;
    QLabel *m_icon;
    QLabel *m_text;
    QPushButton *m_cancel;
    QPushButton *m_update;
    UpdateProgressBar *m_bar;
};

// "Check for updates": a small spinner takes the icon's place while checking.
class UpdateCheckButton : public QPushButton {
    Q_OBJECT
public:
    explicit UpdateCheckButton(Clock *clock, QWidget *parent = nullptr);
    void setChecking(bool checking);
    bool isChecking() const { return m_checking; }
    Spinner *spinner() const { return m_spinner; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeSpinner();
    bool m_checking = false;
    QIcon m_icon;
    QIcon m_blank;
    Spinner *m_spinner;
};

} // namespace tw
