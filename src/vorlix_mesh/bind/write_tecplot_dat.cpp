// _write_tecplot_dat: the wingbox shell mesh as one Tecplot FE
// quadrilateral zone.
#include "common/errors.h"
#include "formats/tecplot_dat.h"
#include "vorlix_mesh/host.h"
#include "vorlix_mesh/late_bound.h"
#include "shell_mesh_writers.h"

namespace vx::py {
namespace {

// Positions of the arguments in `Args`, in the same order as the `.params` list of
// `def_write_tecplot_dat` below.
enum Param : std::size_t { kOut, kNodes, kRib, kSpar, kTop, kBottom };

// The file text from host lists, every table read and checked first.
std::string text_from_host(py::handle nodes, const py::handle quads[4]) {
  // The element total and the node count are taken first, as len() would.
  for (int f = 0; f < 5; ++f)
    if ((f < 4 ? quads[f] : nodes).is_none()) type_error("object of type 'NoneType' has no len()");
  // The nodes are read first so that their count can bound the ids in every quadrilateral table.
  ShellMeshData m;
  m.xyz = nodes_from_host(nodes, ".12g");
  // Three coordinates per node: for example, 30 values give n = 10, and each id must then name one
  // of those 10 nodes.
  const std::size_t n = m.xyz.size() / 3;
  // The family index f picks the matching name from `kQuadFamilyNames`, so the order rib, spar,
  // top, bottom must match the order the caller used to build `quads`.
  for (std::size_t f = 0; f < 4; ++f) m.quads[f] = quads_from_host(quads[f], formats::kQuadFamilyNames[f], n);
  // The whole text is built here, before any file is opened, so a bad id or row raises while the
  // target is still untouched.
  return formats::tecplot_dat_text(m.view(), &check_interrupt);
}

py::object impl(const Args& a) {
  // This order (rib, spar, top skin, bottom skin) is the order in which the quadrilaterals are
  // written.
  const py::handle quads[4] = {a[kRib], a[kSpar], a[kTop], a[kBottom]};
  write_whole_file(a[kOut], text_from_host(a[kNodes], quads));
  return py::none();
}

}  // namespace

extern const FuncDef def_write_tecplot_dat{
    .name = "_write_tecplot_dat",
    .params = {{"output_dat"},
               {"node_xyz", Kind::ListOrNone},
               {"rib_elements", Kind::ListOrNone},
               {"spar_elements", Kind::ListOrNone},
               {"top_skin_elements", Kind::ListOrNone},
               {"bottom_skin_elements", Kind::ListOrNone}},
    .doc = sectioned_doc("Write a simple Tecplot FEQUADRILATERAL file for quick visual inspection.",
                         {{"`output_dat`", "path object of the file to write; its folder must exist."},
                          {"`node_xyz`", "node positions (x, y, z); entry k is node k + 1."},
                          {"`rib_elements`", "rib-web quadrilaterals, four 1-based node ids each."},
                          {"`spar_elements`", "spar-web quadrilaterals."},
                          {"`top_skin_elements`", "upper-skin quadrilaterals."},
                          {"`bottom_skin_elements`", "lower-skin quadrilaterals."}},
                         {"writes one point-packed zone: the title, the X, Y, Z variables, the zone header, one "
                          "\".12g\" line per node and one line of four ids per quadrilateral (rib, spar, top "
                          "skin, bottom skin), the whole text to a temporary beside the file, renamed over it once "
                          "complete (a failed or interrupted write leaves the previous file as it was; a write "
                          "that returned is on the disk); a link's target receives the text, a device or FIFO "
                          "is written in place.",
                          "raises IndexError for an id that names no node, ValueError for a quadrilateral "
                          "without exactly four ids, before the file is touched.",
                          "returns None."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_write_tecplot_dat);

// `lists` is shared with the caller: once any host writer has been given the host lists, later
// writers receive those same objects instead of fresh copies.
void call_write_tecplot_dat(py::handle output_dat, const ShellMeshData& mesh, std::optional<ShellMeshLists>& lists,
                            OutputSet& files) {
  // The first callback builds the text natively and hands it to `files`. The second receives a
  // host callable `f` and passes it the tables.
  call_by_name(
      def_write_tecplot_dat,
      [&] {
        if (lists) {  // a host writer has had the lists: read them back as they are now
          const py::handle quads[4] = {lists->rib, lists->spar, lists->top, lists->bottom};
          files.add(output_dat, text_from_host(lists->node_xyz, quads));
        } else {
          // No host lists exist yet, so the native mesh is formatted directly, without any host
          // conversion.
          files.add(output_dat, formats::tecplot_dat_text(mesh.view(), &check_interrupt));
        }
      },
      [&](py::handle f) {
        // The native mesh is converted to host lists at most once, and the result is stored in the
        // caller's optional.
        if (!lists) lists = shell_mesh_to_host(mesh);
        f(output_dat, lists->node_xyz, lists->rib, lists->spar, lists->top, lists->bottom);
      });
}

}  // namespace vx::py
