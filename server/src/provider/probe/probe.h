// Finding and probing the agent CLIs.
#pragma once

#include "provider/probe/agent_status.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/locator.h"
#include "provider/probe/runner.h"
#include "provider/probe/version.h"
