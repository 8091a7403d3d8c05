#pragma once

/// A UDP port on 127.0.0.1 that was free a moment ago, picked by the kernel.
///
/// The port is released before the call returns, so another process may take it
/// in between: a fixture that binds it later should retry with a fresh port when
/// its bind fails.
unsigned short freeUdpPort();

/// A TCP port on 127.0.0.1 that was free a moment ago; same caveat as freeUdpPort().
unsigned short freeTcpPort();
