// Win32 error values turned into the C runtime's errno values, for the
// platform calls whose interface reports errno.
#pragma once

int errnoFromWin32(unsigned long error);
