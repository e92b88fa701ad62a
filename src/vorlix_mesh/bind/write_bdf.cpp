// _write_bdf: the wingbox shell mesh as free-field Nastran bulk data.
#include "../../formats/nastran_bdf.h"
#include "../late_bound.h"
#include "shell_mesh_writers.h"

namespace vx::py {
namespace {

enum Param : std::size_t { kOut, kNodes, kRib, kSpar, kTop, kBottom, kThickness, kRoot };

py::object impl(const Args& a) {
  ShellMeshData m;
  m.xyz = nodes_from_host(a[kNodes], ".12f");
  const std::size_t n = m.xyz.size() / 3;
  for (std::size_t f = 0; f < 4; ++f) m.quads[f] = quads_from_host(a[kRib + f], formats::kQuadFamilyNames[f], n);
  m.root_node_ids = ids_from_host(a[kRoot], "root_node_ids", n);
  write_text_file(a[kOut], formats::nastran_bdf_text(m.view(), a.real(kThickness), m.root_node_ids));
  return py::none();
}

}  // namespace

extern const FuncDef def_write_bdf{
    "_write_bdf",
    {{"output_bdf"},
     {"node_xyz", Kind::ListOrNone},
     {"rib_elements", Kind::ListOrNone},
     {"spar_elements", Kind::ListOrNone},
     {"top_skin_elements", Kind::ListOrNone},
     {"bottom_skin_elements", Kind::ListOrNone},
     {"shell_thickness", Kind::Real},
     {"root_node_ids", Kind::ListOrNone}},
    nullptr,
    nullptr,
    sectioned_doc(
        "Write the rib, spar and skin shell mesh to a small free-field Nastran bulk-data file.",
        {{"`output_bdf`", "path object of the file to write; its folder must exist."},
         {"`node_xyz`", "node positions (x, y, z); entry k is node k + 1."},
         {"`rib_elements`", "rib-web quadrilaterals, four 1-based node ids each (property 1)."},
         {"`spar_elements`", "spar-web quadrilaterals (property 2)."},
         {"`top_skin_elements`", "upper-skin quadrilaterals (property 3)."},
         {"`bottom_skin_elements`", "lower-skin quadrilaterals (property 4)."},
         {"`shell_thickness`", "thickness of all four PSHELL properties."},
         {"`root_node_ids`", "ids of the nodes clamped in all six degrees of freedom."}},
        {"writes SOL 101 with SPC set 1, MAT1, four PSHELL cards, one GRID card per node, one CQUAD4 card "
         "per quadrilateral (ids 1, 2, ... over the families in order) and one SPC card per root node, the "
         "whole text in one write.",
         "raises IndexError for an id that names no node, ValueError for a quadrilateral without exactly four "
         "ids, before the file is touched.",
         "returns None."}),
    &impl,
    false,
    "wing_fea_mesh"};
VX_REGISTER(def_write_bdf);

void call_write_bdf(py::handle output_bdf, const ShellMeshData& mesh, double shell_thickness,
                    std::optional<ShellMeshLists>& lists) {
  py::object f = global(VX_NAME("_write_bdf"));
  if (!lists && is_function_of(f.ptr(), def_write_bdf)) {
    call_native(def_write_bdf, [&] {
      write_text_file(output_bdf, formats::nastran_bdf_text(mesh.view(), shell_thickness, mesh.root_node_ids));
    });
    return;
  }
  if (!lists) lists = shell_mesh_to_host(mesh);
  f(output_bdf, lists->node_xyz, lists->rib, lists->spar, lists->top, lists->bottom, py::float_(shell_thickness),
    lists->root);
}

}  // namespace vx::py
