#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One desktop program per user: a second launch asks the running one to show
// its window and then leaves, instead of failing on the busy ports. This also
// brings a hidden window back on desktops without a tray.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // key: the program's rendezvous name, so the desktop and the phone
    // program each have their own.
    explicit SingleInstance(QObject *parent = nullptr, QString key = QStringLiteral("tarnwick"));

    // True when this process is now the only instance; false when another one
    // answered and was asked to show itself.
    bool claim();
    // The per-user (and per-configuration-folder) rendezvous name.
    static QString serverName(const QString &program = QStringLiteral("tarnwick"));

signals:
    void activationRequested();

private:
    QLocalServer *m_server = nullptr;
    QString m_key;
};
