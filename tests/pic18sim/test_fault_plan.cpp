#include "fault_plan.hpp"

#include <gtest/gtest.h>

namespace {

TEST(fault_plan, each_arrival_takes_the_next_fault_of_its_block_in_the_given_order)
{
    fault_plan faults;
    faults.add(3, block_fault{fault_kind::nak, 0});
    faults.add(1, block_fault{fault_kind::corrupt, 0});
    faults.add(3, block_fault{fault_kind::reply, 0x43});
    faults.add(3, block_fault{fault_kind::silent, 0});

    EXPECT_EQ(faults.take(2).kind, fault_kind::none);
    EXPECT_EQ(faults.take(3).kind, fault_kind::nak);
    const block_fault second = faults.take(3);
    EXPECT_EQ(second.kind, fault_kind::reply);
    EXPECT_EQ(second.reply, 0x43);
    EXPECT_EQ(faults.take(3).kind, fault_kind::silent);
    EXPECT_EQ(faults.take(3).kind, fault_kind::none);
    EXPECT_EQ(faults.take(1).kind, fault_kind::corrupt);
    EXPECT_EQ(faults.take(1).kind, fault_kind::none);
}

TEST(fault_plan, hang_up_and_eot_refusals)
{
    fault_plan faults;
    EXPECT_FALSE(faults.hang_up_due(0));
    EXPECT_FALSE(faults.take_eot_refusal());

    faults.hang_up_after(0);
    EXPECT_TRUE(faults.hang_up_due(0));
    EXPECT_FALSE(faults.hang_up_due(1));
    faults.hang_up_after(5);
    EXPECT_TRUE(faults.hang_up_due(5));

    faults.refuse_eot(2);
    EXPECT_TRUE(faults.take_eot_refusal());
    EXPECT_TRUE(faults.take_eot_refusal());
    EXPECT_FALSE(faults.take_eot_refusal());
}

} // namespace
