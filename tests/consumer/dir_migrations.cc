// The consumer built with pkg-config reads its SQL migrations from their
// folder; the CMake build compiles the same files in (qh_embed_migrations).
#include "quernhold/sqldb/sqldb.h"

namespace app {

const quernhold::sqldb::Scripts& Migrations() {
  static const quernhold::sqldb::DirScripts scripts(QH_CONSUMER_MIGRATIONS);
  return scripts;
}

}  // namespace app
