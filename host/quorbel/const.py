"""Physical constants of the search engine (stand-in).

This module stands in for the engine's own ``quorbel.const`` so that the accelerators install and
run on their own. Masses are monoisotopic, in unified atomic mass units (Da).
"""

#: Proton mass, CODATA 2018.
PROTON_MASS = 1.007276466621
#: Hydrogen atom (1H).
H_MASS = 1.00782503207
#: Oxygen atom (16O).
O_MASS = 15.99491461956
#: Water: two hydrogen atoms and one oxygen atom.
H2O_MASS = 2 * H_MASS + O_MASS
