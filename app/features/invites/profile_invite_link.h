#pragma once

#include <QString>

// The contact link of a profile on the product web site: the path "/contact"
// with the query keys `id` and `userId` (both the trimmed user id) and
// `displayName` (the trimmed name, or "Ardented" when blank).
QString buildProfileInviteLink(const QString &displayName, const QString &userId);
