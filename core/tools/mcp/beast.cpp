// The one translation unit holding Beast's compiled implementation (every
// source that includes Beast is built with BOOST_BEAST_SEPARATE_COMPILATION,
// see core/CMakeLists.txt).
#include <boost/beast/src.hpp>
