#pragma once

#include <QByteArray>

#include "tests/support/fake_https_server.h"

namespace cdl::test {

// TMDB API version 3 as its documentation shows it, for a handful of works: searches, films,
// series, seasons, episodes, alternative titles and the image configuration. Answers paths under
// "/3" (the public API) and "/v1/tmdb" (the platform relay); anything else is TMDB's 404.
FakeResponse fakeTmdbAnswer(const FakeRequest& request);

// The TMDB path of a request without the "/3" or "/v1/tmdb" in front, or empty.
QByteArray fakeTmdbPath(const FakeRequest& request);

}  // namespace cdl::test
