// Row-set statistics, histograms and the squared error and tolerance every learner step shares.
#pragma once

#include "core/tree/build_records.h"
#include "core/tree/gain.h"
