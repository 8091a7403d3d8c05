#pragma once

/// Status codes returned by every operation of quvexcolldiag; 0 is success.
constexpr int DIAG_SUCCESS = 0;
/// An operation failed (file, directory, parse, copy, archive).
constexpr int DIAG_FAILURE = -9999;
/// The zip file cannot be created.
constexpr int DIAG_ZIP_OPEN_FAILED = -9997;
/// A source or directory does not exist, or a command printed nothing.
constexpr int DIAG_NOT_FOUND = -9995;
/// An empty or unsupported value.
constexpr int DIAG_INVALID_INPUT = -9994;
/// The configuration ran but some action failed.
constexpr int DIAG_PARTIAL = -9986;
/// An action's parameters cannot be read.
constexpr int DIAG_BAD_PARAMS = -9976;
