#pragma once

// Whether the process runs with a Windows package identity.
namespace PackageIdentity {

enum class Result { Packaged, NotPackaged, Unknown };

// Interprets the status of GetCurrentPackageFamilyName asked with no buffer.
Result FromQueryStatus(long status);
Result Query();

} // namespace PackageIdentity
