// _write_bdf: the wingbox shell mesh as free-field Nastran bulk data.
#include "formats/nastran_bdf.h"
#include "vorlix_mesh/host.h"
#include "vorlix_mesh/late_bound.h"
#include "shell_mesh_writers.h"

namespace vx::py {
namespace {

enum Param : std::size_t { kOut, kNodes, kRib, kSpar, kTop, kBottom, kThickness, kRoot };

// The file text from host lists, every table read and checked first.
std::string text_from_host(py::handle nodes, const py::handle quads[4], double thickness, py::handle roots) {
  ShellMeshData m;
  m.xyz = nodes_from_host(nodes, ".12f");
  const std::size_t n = m.xyz.size() / 3;
  for (std::size_t f = 0; f < 4; ++f) m.quads[f] = quads_from_host(quads[f], formats::kQuadFamilyNames[f], n);
  m.root_node_ids = ids_from_host(roots, "root_node_ids", n);
  return formats::nastran_bdf_text(m.view(), thickness, m.root_node_ids, &check_interrupt);
}

py::object impl(const Args& a) {
  formats::check_shell_thickness(a.real(kThickness));
  const py::handle quads[4] = {a[kRib], a[kSpar], a[kTop], a[kBottom]};
  write_whole_file(a[kOut], text_from_host(a[kNodes], quads, a.real(kThickness), a[kRoot]));
  return py::none();
}

}  // namespace

extern const FuncDef def_write_bdf{
    .name = "_write_bdf",
    .params = {{"output_bdf"},
               {"node_xyz", Kind::ListOrNone},
               {"rib_elements", Kind::ListOrNone},
               {"spar_elements", Kind::ListOrNone},
               {"top_skin_elements", Kind::ListOrNone},
               {"bottom_skin_elements", Kind::ListOrNone},
               {"shell_thickness", Kind::Real},
               {"root_node_ids", Kind::ListOrNone}},
    .doc = sectioned_doc(
        "Write the rib, spar and skin shell mesh to a small free-field Nastran bulk-data file.",
        {{"`output_bdf`", "path object of the file to write; its folder must exist."},
         {"`node_xyz`", "node positions (x, y, z); entry k is node k + 1."},
         {"`rib_elements`", "rib-web quadrilaterals, four 1-based node ids each (property 1)."},
         {"`spar_elements`", "spar-web quadrilaterals (property 2)."},
         {"`top_skin_elements`", "upper-skin quadrilaterals (property 3)."},
         {"`bottom_skin_elements`", "lower-skin quadrilaterals (property 4)."},
         {"`shell_thickness`", "thickness of all four PSHELL properties, finite and at least 0."},
         {"`root_node_ids`", "ids of the nodes clamped in all six degrees of freedom."}},
        {"writes SOL 101 with SPC set 1, MAT1, four PSHELL cards, one GRID card per node, one CQUAD4 card "
         "per quadrilateral (ids 1, 2, ... over the families in order) and one SPC card per root node, the "
         "whole text to a temporary beside the file, renamed over it once complete (a failed or interrupted "
         "write leaves the previous file as it was; a write that returned is on the disk); a link's target "
         "receives the text, a device or FIFO is written in place.",
         "raises ValueError for a negative, NaN or infinite `shell_thickness`, IndexError for an id that names no node, ValueError for a quadrilateral without exactly four "
         "ids, before the file is touched.",
         "returns None."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_write_bdf);

void call_write_bdf(py::handle output_bdf, const ShellMeshData& mesh, double shell_thickness,
                    std::optional<ShellMeshLists>& lists, OutputSet& files) {
  call_by_name(
      def_write_bdf,
      [&] {
        if (lists) {  // a host writer has had the lists: read them back as they are now
          const py::handle quads[4] = {lists->rib, lists->spar, lists->top, lists->bottom};
          files.add(output_bdf, text_from_host(lists->node_xyz, quads, shell_thickness, lists->root));
        } else {
          files.add(output_bdf, formats::nastran_bdf_text(mesh.view(), shell_thickness, mesh.root_node_ids, &check_interrupt));
        }
      },
      [&](py::handle f) {
        if (!lists) lists = shell_mesh_to_host(mesh);
        f(output_bdf, lists->node_xyz, lists->rib, lists->spar, lists->top, lists->bottom, py::float_(shell_thickness),
          lists->root);
      });
}

}  // namespace vx::py
