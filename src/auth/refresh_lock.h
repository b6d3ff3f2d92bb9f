// The process's session and its renewals are auth/session.h; the test suites include it by
// this name.
#pragma once

#include "auth/session.h"
