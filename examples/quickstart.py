"""A first look at norvik from Python: the IR module, its handles and its errors."""

from norvik import gorn

print(gorn.__doc__)
print("version", gorn.FullVersion(), "built", gorn.BuildTime())

# Every object of the IR is a node held through a reference-counted handle.
name = gorn.String("conv1")
print("String:", name, "| defined:", name.defined(), "| use_count:", name.use_count())

copy = name.clone()  # a new node with the same text
print("clone:", copy, "| same node:", copy.same_as(name), "| type key:", copy.typeKey())

# Library failures arrive as gorn.Error (a RuntimeError).
try:
    gorn.ObjectRef().typeKey()
except gorn.Error as err:
    print("caught gorn.Error:", err)
