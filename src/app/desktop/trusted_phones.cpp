#include "desktop/trusted_phones.h"

#include "platform/preferences_store.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace tw {

TrustedPhones::TrustedPhones(PreferencesStore *store, QObject *parent)
    : QObject(parent), m_store(store ? store : PreferencesStore::instance())
{
}

std::optional<QString> TrustedPhones::normalizedIPv4(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Only the four-part dotted form: inet_aton would also take "10.1" or
    // "0x0a000001", which nobody means when typing a phone's address.
    static const QRegularExpression dotted(QStringLiteral(R"(^(?:::ffff:)?(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = dotted.match(trimmed);
    if (!m.hasMatch())
        return std::nullopt;
    QStringList parts;
    for (int i = 1; i <= 4; ++i) {
        const int part = m.captured(i).toInt();
        if (part > 255)
            return std::nullopt;
        parts << QString::number(part);
    }
    return parts.join(u'.');
}

QStringList TrustedPhones::addresses() const
{
    QString ignored;
    m_store->sync(&ignored); // picks up what another process wrote
    const QStringList stored = m_store->value(preferenceKey).toStringList();
    QStringList out;
    for (const QString &entry : stored) {
        const std::optional<QString> address = normalizedIPv4(entry);
        if (address && !out.contains(*address))
            out << *address;
    }
    return out;
}

bool TrustedPhones::isTrusted(const QString &address) const
{
    const std::optional<QString> normalized = normalizedIPv4(address);
    return normalized && addresses().contains(*normalized);
}

bool TrustedPhones::add(const QString &address, QString *error)
{
    const std::optional<QString> normalized = normalizedIPv4(address);
    if (!normalized) {
        if (error)
            *error = QStringLiteral("'%1' is not an IPv4 address (expected four numbers like 192.168.1.20)").arg(address);
        return false;
    }
    QStringList list = addresses();
    if (list.contains(*normalized))
        return true;
    list << *normalized;
    m_store->setValue(preferenceKey, list);
    if (!m_store->sync(error))
        return false;
    emit changed();
    return true;
}

bool TrustedPhones::forgetAll(QString *error)
{
    m_store->remove(preferenceKey);
    if (!m_store->sync(error))
        return false;
    emit changed();
    return true;
}

} // namespace tw
