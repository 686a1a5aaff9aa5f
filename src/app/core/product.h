#pragma once

#include <QString>

namespace tw::product {

// Product settings shown in the console and used by the update check.
inline const QString name = QStringLiteral("Tarnwick");
inline const QString version = QStringLiteral("1.0.1");
inline const QString versionLine = QStringLiteral("Tarnwick Server 1.0.1");
inline const QString supportEmail = QStringLiteral("support@tarnwick.app");
inline const QString makerName = QStringLiteral("Tarnwick Labs");
#ifdef TW_UPDATE_HOST
inline const QString siteHost = QStringLiteral(TW_UPDATE_HOST); // a build setting
#else
inline const QString siteHost = QStringLiteral("tarnwick.app");
#endif
inline const QString productPagePath = QStringLiteral("/products/tarnwick");

// Resource paths of the artwork (embedded through resources/tarnwick.qrc).
inline const QString logoAsset = QStringLiteral(":/assets/images/TW_LOGO.png");
inline const QString trayIconAsset = QStringLiteral(":/assets/images/tray_icon.png");

} // namespace tw::product
