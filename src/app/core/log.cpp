#include "core/log.h"

#include <QDebug>
#include <QTime>

namespace tw {

void twLog(const QString &tag, const QString &text)
{
    qDebug().noquote() << tag + text;
}

QString timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}

void twLogTimed(const QString &tagOpen, const QString &text)
{
    qDebug().noquote() << tagOpen + QLatin1Char(' ') + timeOfDay() + QStringLiteral("] ") + text;
}

} // namespace tw
