#include "core/foundation/uuid/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace core::uuid {

std::string new_v4() {
  // A generator is not safe to share between threads; each thread has its own.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace core::uuid
